#include "service/register_service.h"

#include "driver/register_driver.h"
#include "driver/value_text.h"
#include "serial/serial_control.h"
#include "serial/serial_error.h"
#include "service/pumping_line.h"
#include "service/state_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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

std::string hexText(std::uint64_t value, int bits)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%0*llX", (bits + 3) / 4, static_cast<unsigned long long>(value));
    return text;
}

std::string describe(const std::exception& error)
{
    if (const auto* serial = dynamic_cast<const SerialError*>(&error))
        return serial->line();
    return SerialError(51, std::string("Internal error: ") + error.what()).line();
}

}  // namespace

RegisterService::RegisterService(std::unique_ptr<Line> line, Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)),
      sequencer_(options_.board ? *options_.board : Board(options_.bits), *this,
                 [this](const std::string& line) { options_.log(line); }),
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
    const Board& board = sequencer_.board();
    const std::optional<std::uint64_t> value = sequencer_.value();
    RegisterState state{options_.device, options_.bits, value, announced_, seq_, board.name(), {}};
    state.saved = !saveFailing_;
    state.by = lastBy_;
    state.speed = static_cast<unsigned>(std::strtoul(options_.settings.c_str(), nullptr, 10));
    if (options_.confirmation)
        state.readback = options_.confirmation();
    const auto now = OutputTimes::Clock::now();
    for (OutputState& output : board.states(value)) {
        const int bit = output.bit;
        state.outputs.push_back({std::move(output), sequencer_.times().offInMs(bit, now)});
    }
    describeBoard(state, board);
    return state;
}

std::optional<std::string> RegisterService::start()
{
    if (options_.restore) {
        std::string why;
        inFile_ = remembered_ = StateFile::load(stateFile_, options_.device, options_.bits, &why);
        sequencer_.assume(remembered_);
        if (!why.empty())
            options_.log("the remembered value is not used, nothing counts as latched yet: " + why);
    }
    // Said at the start, not at the first change: every change is refused until it can be saved.
    if (const auto failed = writer_.probe())
        logFailure("state", "changes are refused until the state can be saved: " + *failed);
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
    const StartValue start = sequencer_.board().startValue(remembered_, options_.restore);
    for (const std::string& note : start.notes)
        options_.log("the start value: " + note);
    // Clients are told online once the start value has latched: what they see then is on the wire.
    sequencer_.goOnline(start.value, [this](const Sequencer::Outcome&) {
        if (!online_ || announced_)
            return;
        announced_ = true;
        emit stateChanged(state());
    });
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
    if (const auto value = sequencer_.value())
        remembered_ = sequencer_.saveable(*value);
    wasOnline = wasOnline || online_;
    online_ = false;
    announced_ = false;
    options_.log("offline: " + why + "; trying " + options_.device + " again every second");
    sequencer_.goOffline(unavailable(false));
    if (wasOnline)
        emit stateChanged(state());
    if (!stopping_)
        retry_.start();
}

void RegisterService::submit(const RegisterChange& change, Done done)
{
    sequencer_.submit(change, [this, done = std::move(done)](const Sequencer::Outcome& outcome) {
        done({state(), outcome.error, outcome.refused});
    });
}

// The change on the wire is answered first, then those queued after it.
void RegisterService::portFailed()
{
    goOffline(failedWith_, true);
    deviceEventAfterTransfer();
}

std::string RegisterService::unavailable(bool stopping) const
{
    return stopping ? "the service is stopping" : "the port " + options_.device + " is offline";
}

// One transfer, the value in the state file first: an answer of success is a value that a
// restart brings back. A face's change that cannot be saved is not latched; a start value and
// the offs owed latch anyway, their failure logged.
Sequencer::Port::Sent RegisterService::latch(std::uint64_t value, std::uint64_t save, bool asked)
{
    if (const auto failed = write(save); failed && asked)
        return {"the value cannot be saved, so it was not latched: " + *failed};
    transferring_ = true;
    try {
        driver_->sendValue(value, options_.bits);
    } catch (const std::exception& error) {
        transferring_ = false;
        remember();  // the file holds the last value latched again
        failedWith_ = describe(error);
        online_ = announced_ = false;  // its answer says offline, as the state will
        return {"the port " + options_.device + " failed during the transfer", true};
    }
    transferring_ = false;
    // Readback hook: the chain's answer to the confirmer, before the latch's answer.
    if (options_.readBack && driver_->readWord())
        options_.readBack(*driver_->readWord(), value);
    return {};
}

void RegisterService::latched(Sequencer::Clock::duration took, const std::string& by,
                              const std::string& byLog, bool last)
{
    repeated_ = by.empty();
    if (repeated_) {  // a confirmation's repeat: the same outputs, the chain's answer news
        emit stateChanged(state());
        return;
    }
    ++seq_;
    if (last) {
        lastBy_ = by;
        options_.log("latched " + hexText(*sequencer_.value(), options_.bits) + ", asked by " + byLog);
    }
    if (options_.transferred)
        options_.transferred(took);
    if (announced_)  // a start value's latch is told with online
        emit stateChanged(state());
}

// The device is looked at once the change is answered, before the next transfer starts.
void RegisterService::settled()
{
    deviceEventAfterTransfer();
    // With the chain read back, the latch is confirmed by the word shifted in once more.
    if (options_.readback && !repeated_ && !sequencer_.transferFollows())
        sequencer_.confirm();
    if (syncOverdue())
        syncState();  // changes that never pause: to the disk between two transfers
    else
        syncSoon();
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
    QCoreApplication::processEvents();
}

void RegisterService::remember()
{
    if (const auto value = sequencer_.value())
        write(sequencer_.saveable(*value));
}

// Into the state file, in the page cache: no wait for the disk.
std::optional<std::string> RegisterService::write(std::uint64_t value)
{
    if (value == inFile_)
        return std::nullopt;
    if (!writer_.unsynced())
        unsyncedSince_ = std::chrono::steady_clock::now();
    if (const auto failed = writer_.write(value)) {
        logFailure("state", "the value cannot be saved: " + *failed);
        const bool first = !saveFailing_;
        saveFailing_ = failed;
        inFile_.reset();  // what the file holds is not known now
        if (first)
            emit stateChanged(state());
        return failed;
    }
    if (saveFailing_) {
        options_.log("the value is saved again in " + stateFile_.string());
        saveFailing_.reset();
        logged_.erase("state");
    }
    inFile_ = value;
    return std::nullopt;
}

// Each cause at most once a minute: a full disk must not fill the journal too.
void RegisterService::logFailure(const std::string& cause, const std::string& line)
{
    const auto now = std::chrono::steady_clock::now();
    const auto it = logged_.find(cause);
    if (it != logged_.end() && now - it->second < std::chrono::minutes(1))
        return;
    logged_[cause] = now;
    options_.log(line);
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
    const milliseconds wait =
        !sequencer_.transferFollows() ? std::min<milliseconds>(kQuietAfterLatch, left) : left;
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
    if (transferring_ || sequencer_.transferring())
        return;
    if (sequencer_.transferFollows() && !syncOverdue()) {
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
    remember();  // a write that failed at its latch is tried once more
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

void RegisterService::stop(std::function<void()> done)
{
    if (!stopping_)
        options_.log("stopping");
    stopping_ = true;
    retry_.stop();
    sequencer_.stop([this, done = std::move(done)] {
        syncNow();
        done();
    });
}

void RegisterService::rebind(Board board)
{
    sequencer_.rebind(std::move(board));
    emit stateChanged(state());
}
