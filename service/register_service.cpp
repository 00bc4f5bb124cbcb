#include "service/register_service.h"

#include "driver/register_driver.h"
#include "driver/value_text.h"
#include "serial/serial_control.h"
#include "serial/serial_error.h"
#include "service/pumping_line.h"
#include "service/state_file.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <QCoreApplication>
#include <sys/inotify.h>
#include <unistd.h>

// The driver's panel for a face without a window: the drain's pump runs the event loop,
// so that requests keep being read, and stops draining once the service is stopping.
class ServicePanel : public Panel {
public:
    explicit ServicePanel(const bool& stopping) : stopping_(stopping) {}
    void paintBit(int, std::uint32_t) override {}
    bool pumpEvents() override
    {
        QCoreApplication::processEvents();
        return !stopping_;
    }

private:
    const bool& stopping_;
};

namespace {

constexpr int kRetryMs = 1000;
// The pause after the last latch before the sync: a client's next change arrives first, and
// joins the same sync.
constexpr auto kQuietAfterLatch = std::chrono::milliseconds(5);
// A value written more than this long ago has its sync under way: what a power loss may cost,
// with the disk's own time.
constexpr auto kLongestUnsynced = std::chrono::milliseconds(900);

std::string describe(const std::exception& error)
{
    if (const auto* serial = dynamic_cast<const SerialError*>(&error))
        return serial->line();
    return SerialError(51, std::string("Internal error: ") + error.what()).line();
}

}  // namespace

RegisterService::RegisterService(std::unique_ptr<Line> line, Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)),
      board_(options_.board ? *options_.board : Board(options_.bits)),
      comm_(std::make_unique<SerialControl>(
          std::make_unique<PumpingLine>(std::move(line), [this] { onTheWire(); }), options_.device)),
      panel_(std::make_unique<ServicePanel>(stopping_)),
      driver_(std::make_unique<RegisterDriver>(*comm_, *panel_, options_.settings)),
      stateFile_(StateFile::forPort(options_.stateFolder, options_.device)),
      writer_(stateFile_, options_.device, options_.bits),
      disk_(options_.syncToDisk ? options_.syncToDisk : DiskSync::Run(StateFile::syncToDisk),
            [this](const std::optional<std::string>& failed) { synced(failed); })
{
    if (!options_.log)
        options_.log = [](const std::string&) {};
    driver_->setReadback(options_.readback);  // readback hook: off unless the config has [readback]
    sync_.setSingleShot(true);
    sync_.setTimerType(Qt::PreciseTimer);
    connect(&sync_, &QTimer::timeout, this, &RegisterService::syncWhenIdle);
    for (QTimer* timer : {&wait_, &offs_}) {
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
    }
    connect(&wait_, &QTimer::timeout, this, &RegisterService::scheduleNext);
    connect(&offs_, &QTimer::timeout, this, &RegisterService::offsDue);
    retry_.setInterval(kRetryMs);
    connect(&retry_, &QTimer::timeout, this, [this] {
        try {
            startUp();
        } catch (const std::exception&) {
            return;  // still away: the next second tries again
        }
        retry_.stop();
        goOnline();
    });
    // An unplugged adapter's node leaves its folder at once, while an idle port would only
    // fail at its next transfer; watching the folder costs no system call until something goes.
    watchFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watchFd_ < 0) {
        options_.log(std::string("cannot watch for the device going away (") + std::strerror(errno) +
                     "): an unplugged port is noticed at its next change");
        return;
    }
    watchNotifier_ = std::make_unique<QSocketNotifier>(watchFd_, QSocketNotifier::Read);
    connect(watchNotifier_.get(), &QSocketNotifier::activated, this, &RegisterService::deviceEvent);
}

RegisterService::~RegisterService()
{
    syncNow();
    watchNotifier_.reset();
    if (watchFd_ >= 0)
        ::close(watchFd_);
}

std::uint64_t RegisterService::mask() const
{
    return registerMask(options_.bits);
}

RegisterState RegisterService::state() const
{
    RegisterState state{options_.device, options_.bits, value_, online_, seq_, board_.name(), {}};
    const auto now = OutputTimes::Clock::now();
    for (OutputState& output : board_.states(value_)) {
        const int bit = output.bit;
        state.outputs.push_back({std::move(output), times_.offInMs(bit, now)});
    }
    return state;
}

std::optional<std::string> RegisterService::start()
{
    if (options_.restore) {
        std::string why;
        value_ = inFile_ = remembered_ = StateFile::load(stateFile_, options_.device, options_.bits, &why);
        if (!why.empty())
            options_.log("the remembered value is not used, nothing counts as latched yet: " + why);
    }
    try {
        startUp();
    } catch (const SerialError& error) {
        if (error.cause() != SerialError::Cause::Missing)
            return error.line();
        goOffline(error.line(), false);
        return std::nullopt;
    } catch (const std::exception& error) {
        return describe(error);
    }
    goOnline();
    return std::nullopt;
}

void RegisterService::startUp()
{
    lineNotifier_.reset();
    if (comm_->PortOpen())
        comm_->setPortOpen(false);
    try {
        driver_->StartUp();
    } catch (...) {
        if (comm_->PortOpen())
            comm_->setPortOpen(false);
        throw;
    }
}

void RegisterService::goOnline()
{
    online_ = true;
    watchDevice();
    options_.log("online: " + options_.device + " is open");
    // What the register held before is lost with its power or its cable: send the start value
    // (the remembered one, or each output's power_on), or, with none, know nothing of it until
    // the next change. It goes out planned from an unknown register: interlocks broken before
    // are broken first, then the dead time waited out.
    const StartValue start = board_.startValue(remembered_, options_.restore);
    for (const std::string& note : start.notes)
        options_.log("the start value: " + note);
    value_ = start.value;
    emit stateChanged(state());
    if (value_) {
        queue_.push_front({RegisterChange::wholeValue(*value_), nullptr, Source::Start});
        scheduleNext();
    }
}

void RegisterService::watchDevice()
{
    watchLine();
    if (watchFd_ < 0)
        return;
    // Added at every start-up: a folder such as /dev/serial/by-id goes with its last device
    // and comes back with it, and a watch ends with the folder it was on.
    std::filesystem::path folder = std::filesystem::path(options_.device).parent_path();
    if (folder.empty())
        folder = ".";
    if (::inotify_add_watch(watchFd_, folder.c_str(),
                            IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR) < 0)
        options_.log("cannot watch " + folder.string() + " (" + std::strerror(errno) +
                     "): an unplugged port is noticed at its next change");
}

// Something left the device's folder: if it was the device, or the folder itself, the
// port is gone. Never runs inside a transfer (the notifier is off then).
void RegisterService::checkDevice()
{
    const std::string name = std::filesystem::path(options_.device).filename();
    bool ours = false;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = ::read(watchFd_, buffer, sizeof buffer)) > 0;) {
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            ours = ours || (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) ||
                   (event->len != 0 && name == event->name);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    if (!ours || !online_)
        return;
    std::error_code error;
    if (!std::filesystem::exists(options_.device, error)) {
        goOffline(options_.device + " is gone", true);
        return;
    }
    // Replaced at once by a new node: the port held open may be the old one's, hung up.
    try {
        comm_->InBufferCount();
    } catch (const std::exception& failed) {
        goOffline(describe(failed), true);
    }
}

// A tty hung up while its node stays is seen only on its own descriptor: the loop's wait
// watches it too, so that an idle port costs no system call until input or a hang-up comes.
void RegisterService::watchLine()
{
    lineNotifier_.reset();
    const int fd = comm_->CommID();
    if (fd < 0)
        return;
    lineNotifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(lineNotifier_.get(), &QSocketNotifier::activated, this, &RegisterService::checkLine);
}

// Input between transfers is read and dropped, as a transfer's drain drops it; a hang-up
// makes the port offline. Inside a transfer the drain does both.
void RegisterService::checkLine()
{
    if (transferring_ || !online_)
        return;
    pollfd line{comm_->CommID(), POLLIN, 0};
    if (::poll(&line, 1, 0) > 0 && (line.revents & (POLLHUP | POLLERR | POLLNVAL))) {
        goOffline(options_.device + " hung up", true);
        return;
    }
    try {
        if (comm_->InBufferCount() > 0)
            comm_->Input();
    } catch (const std::exception& failed) {
        goOffline(describe(failed), true);
    }
}

void RegisterService::goOffline(const std::string& why, bool wasOnline)
{
    lineNotifier_.reset();
    if (comm_->PortOpen())
        comm_->setPortOpen(false);
    syncState();
    // The register's power may go with the port: the offs owed are void, and what comes back
    // is made from what was saved, pulses off.
    if (value_)
        remembered_ = saveable(*value_);
    times_.forgetOffs();
    offs_.stop();
    wait_.stop();
    wasOnline = wasOnline || online_;
    online_ = false;
    options_.log("offline: " + why + "; trying " + options_.device + " again every second");
    refuseQueued("the port " + options_.device + " is offline");
    if (wasOnline)
        emit stateChanged(state());
    if (!stopping_)
        retry_.start();
}

void RegisterService::submit(const RegisterChange& asked, Done done)
{
    RegisterChange change = asked;
    std::vector<Pulse> pulses;
    if (const std::optional<Result> refused = resolve(change, pulses)) {
        done(*refused);
        return;
    }
    if (stopping_) {
        done({state(), "the service is stopping"});
        return;
    }
    if (!online_) {
        done({state(), "the port " + options_.device + " is offline"});
        return;
    }
    queue_.push_back({change, std::move(done), Source::Asked, std::move(pulses)});
    scheduleNext();
}

// Started from the event loop, never from inside a caller: a submit can come from within
// another transfer's drain, or from a server that must not be entered again. While the
// queue is being run, its loop takes what was submitted.
void RegisterService::scheduleNext()
{
    if (scheduled_ || applying_ || queue_.empty())
        return;
    scheduled_ = true;
    QMetaObject::invokeMethod(this, &RegisterService::applyNext, Qt::QueuedConnection);
}

// Back to back: while changes wait, the next transfer starts at the latch before it, with no
// trip through the event loop; the answers and events of one go out in the next one's drain.
void RegisterService::applyNext()
{
    scheduled_ = false;
    if (applying_)
        return;
    applying_ = true;
    while (!queue_.empty() && online_) {
        if (syncOverdue())
            syncState();  // changes that never pause: to the disk between two transfers
        if (!applyOne())
            break;
    }
    applying_ = false;
    finishStopIfIdle();  // the stop's offs may have found nothing left to switch off
}

// The next latch of the change at the head of the queue, in one transfer; false when it waits
// out a dead time, or the port failed in it or went away meanwhile.
bool RegisterService::applyOne()
{
    Queued next = std::move(queue_.front());
    queue_.pop_front();
    if (next.latches.empty() && !planHead(next))
        return true;  // refused, or nothing left to do
    const std::uint64_t value = next.latches[next.sent].value;
    const std::optional<std::uint64_t> from =
        next.source == Source::Start && next.sent == 0 ? std::nullopt : value_;
    auto due = times_.earliest(from, value);
    if (next.sent > 0)
        due = std::max(due, next.last + std::chrono::milliseconds(next.latches[next.sent].waitMs));
    if (OutputTimes::Clock::now() < due) {
        queue_.push_front(std::move(next));
        if (offsAheadOf(queue_.front()))
            return true;
        waitFor(due);
        return false;
    }
    transferring_ = true;
    // Written in the first clock byte's wait, while it is on the wire, so that the write costs the
    // answer nothing. A crash before the latch then brings back this change, sent but not yet
    // answered; a transfer that fails puts the last latched value back. Before anything was
    // ever latched there is no value to put back: the first change is written after its latch.
    if (value_) {
        std::uint64_t pulsing = 0;
        for (const Pulse& p : next.pulses)
            pulsing |= std::uint64_t{1} << p.bit;
        writeAhead_ = board_.valueToSave(value, times_.pulsing() | pulsing);
    }
    const auto began = OutputTimes::Clock::now();
    try {
        driver_->sendValue(value, options_.bits);
    } catch (const std::exception& error) {
        transferring_ = false;
        writeAhead_.reset();
        online_ = false;  // the change on the wire is answered first, then those queued after it
        if (next.done)
            next.done({state(), "the port " + options_.device + " failed during the transfer"});
        goOffline(describe(error), true);
        deviceEventAfterTransfer();
        finishStopIfIdle();
        return false;
    }
    transferring_ = false;
    writeAhead_.reset();
    // Readback hook: the chain's answer to the confirmer, before the latch's answer.
    if (options_.readBack && driver_->readWord())
        options_.readBack(*driver_->readWord(), value);
    const auto at = OutputTimes::Clock::now();
    times_.transferred(at - began);
    value_ = value;
    ++seq_;
    if (options_.transferred)
        options_.transferred(at - began);
    latchedOne(next, from, at);
    remember();  // before the answer, unless written ahead: a crash from here on brings it back
    const RegisterState now = state();
    if (++next.sent < next.latches.size()) {
        next.last = at;
        queue_.push_front(std::move(next));  // its answer comes after its last latch
    } else if (next.done) {
        next.done({now, std::nullopt});
    }
    emit stateChanged(now);
    deviceEventAfterTransfer();
    syncSoon();
    finishStopIfIdle();
    return online_;
}

// Something went from the device's folder. The drain runs the event loop, and the port
// must not close under a transfer: one seen then is looked at once the transfer has ended.
// The notifier stays on between transfers: switching it costs the event loop a wake-up.
void RegisterService::deviceEvent()
{
    if (!transferring_) {
        checkDevice();
        return;
    }
    watchNotifier_->setEnabled(false);  // the descriptor stays readable until checkDevice reads it
    deviceEventWaits_ = true;
}

void RegisterService::deviceEventAfterTransfer()
{
    if (!std::exchange(deviceEventWaits_, false))
        return;
    watchNotifier_->setEnabled(true);
    checkDevice();
}

// Each clock byte's wait, while the byte is on the wire: the state file's write, then the
// answers and events of the change before, and whatever else the event loop has.
void RegisterService::onTheWire()
{
    if (const auto value = std::exchange(writeAhead_, std::nullopt))
        write(*value);
    QCoreApplication::processEvents();
}

void RegisterService::remember()
{
    if (value_)
        write(saveable(*value_));
}

// Into the state file, in the page cache: no wait for the disk.
void RegisterService::write(std::uint64_t value)
{
    if (value == inFile_)
        return;
    if (!writer_.unsynced())
        unsyncedSince_ = std::chrono::steady_clock::now();
    if (const auto failed = writer_.write(value)) {
        if (!rememberFailing_)
            options_.log("the latched value is not remembered: " + *failed);
        rememberFailing_ = true;
        inFile_.reset();  // what the file holds is not known now
        return;
    }
    if (rememberFailing_)
        options_.log("the latched value is remembered again in " + stateFile_.string());
    rememberFailing_ = false;
    inFile_ = value;
}

// The sync waits for a pause after the last latch, or for its deadline while changes keep
// coming; one under way starts the next as it ends.
void RegisterService::syncSoon()
{
    if (!writer_.unsynced() || disk_.busy())
        return;
    using std::chrono::milliseconds;
    const auto left =
        std::chrono::ceil<milliseconds>(unsyncedSince_ + kLongestUnsynced - std::chrono::steady_clock::now());
    const milliseconds wait = queue_.empty() ? std::min<milliseconds>(kQuietAfterLatch, left) : left;
    sync_.start(std::max(wait, milliseconds(0)));
}

bool RegisterService::syncOverdue() const
{
    return writer_.unsynced() && std::chrono::steady_clock::now() - unsyncedSince_ >= kLongestUnsynced;
}

// Never inside a transfer, whose value on the wire is in the file already: the queue's loop
// starts the sync between two transfers once the deadline has come, and its last latch starts
// this timer again.
void RegisterService::syncWhenIdle()
{
    if (transferring_ || applying_)
        return;
    if (!queue_.empty() && !syncOverdue()) {
        syncSoon();
        return;
    }
    syncState();
}

// Begun on the sync's thread; the writes that come meanwhile go on in place, for the next one.
void RegisterService::syncState()
{
    sync_.stop();
    if (disk_.busy())
        return;
    remember();  // a write that failed at its latch is tried once more, a value written ahead put back
    if (writer_.unsynced())
        disk_.start(writer_.beginSync());
}

void RegisterService::synced(const std::optional<std::string>& failed)
{
    writer_.endSync(failed.has_value());
    if (failed)
        options_.log("the latched value may not last a power loss: " + *failed);
    syncSoon();
}

// At a stop and at the end, where nothing is left to wait for it: on the disk before it returns.
void RegisterService::syncNow()
{
    disk_.wait();  // its end may start the timer for what was written meanwhile
    sync_.stop();
    remember();
    if (writer_.unsynced())
        synced(disk_.runHere(writer_.beginSync()));
}

void RegisterService::refuseQueued(const std::string& why)
{
    // Answered in order, each with the state as it stands; an answer may submit again. The
    // offs a stop owes stay while the port is there to take them.
    std::deque<Queued> refused;
    refused.swap(queue_);
    wait_.stop();
    dueOffsQueued_ = false;
    for (Queued& q : refused) {
        if (q.source == Source::StopOffs && online_)
            queue_.push_back(std::move(q));
        else if (q.done)
            q.done({state(), why});
    }
}

void RegisterService::stop(std::function<void()> done)
{
    if (!stopping_)
        options_.log("stopping");
    stopping_ = true;
    stopped_ = std::move(done);
    retry_.stop();
    offs_.stop();
    refuseQueued("the service is stopping");
    finishStopIfIdle();
}

// Once the transfer on the wire has latched: what waits is refused, then every off still owed
// (a pulse, a max_on_s) is latched, a dead time under way included, and only then it ends.
void RegisterService::finishStopIfIdle()
{
    if (!stopping_ || transferring_ || !stopped_)
        return;
    refuseQueued("the service is stopping");
    if (online_ && times_.owed()) {
        if (!stopOffsQueued()) {
            queue_.push_back({RegisterChange::someBits(0, 0), nullptr, Source::StopOffs});
            scheduleNext();
        }
        return;
    }
    if (!queue_.empty())
        return;  // the stop's offs, planned when they reach the head
    syncNow();
    auto done = std::move(stopped_);
    stopped_ = nullptr;
    done();
}
