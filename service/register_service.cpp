#include "service/register_service.h"

#include "driver/register_driver.h"
#include "serial/serial_control.h"
#include "serial/serial_error.h"
#include "service/state_file.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <QCoreApplication>
#include <QScopeGuard>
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
constexpr auto kQuietAfterLatch = std::chrono::milliseconds(5);
constexpr auto kLongestUnsaved = std::chrono::seconds(1);

std::string describe(const std::exception& error)
{
    if (const auto* serial = dynamic_cast<const SerialError*>(&error))
        return serial->line();
    return SerialError(51, std::string("Internal error: ") + error.what()).line();
}

}  // namespace

RegisterService::RegisterService(std::unique_ptr<Line> line, Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)),
      comm_(std::make_unique<SerialControl>(std::move(line), options_.device)),
      panel_(std::make_unique<ServicePanel>(stopping_)),
      driver_(std::make_unique<RegisterDriver>(*comm_, *panel_, options_.settings)),
      stateFile_(StateFile::forPort(options_.stateFolder, options_.device))
{
    if (!options_.log)
        options_.log = [](const std::string&) {};
    save_.setSingleShot(true);
    connect(&save_, &QTimer::timeout, this, &RegisterService::saveWhenIdle);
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
    connect(watchNotifier_.get(), &QSocketNotifier::activated, this, &RegisterService::checkDevice);
}

RegisterService::~RegisterService()
{
    saveLatched();
    watchNotifier_.reset();
    if (watchFd_ >= 0)
        ::close(watchFd_);
}

std::uint64_t RegisterService::mask() const
{
    return options_.bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << options_.bits) - 1;
}

RegisterState RegisterService::state() const
{
    return {options_.device, options_.bits, value_, online_, seq_};
}

std::optional<std::string> RegisterService::start()
{
    if (options_.restore) {
        std::string why;
        value_ = saved_ = StateFile::load(stateFile_, options_.bits, &why);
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
    // What the register held before is lost with its power or its cable: send it again, or,
    // told not to, know nothing of it until the next change.
    if (!options_.restore)
        value_.reset();
    emit stateChanged(state());
    if (value_) {
        queue_.push_front({RegisterChange::wholeValue(*value_), nullptr});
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
    saveLatched();
    wasOnline = wasOnline || online_;
    online_ = false;
    options_.log("offline: " + why + "; trying " + options_.device + " again every second");
    refuseQueued("the port " + options_.device + " is offline");
    if (wasOnline)
        emit stateChanged(state());
    if (!stopping_)
        retry_.start();
}

void RegisterService::submit(const RegisterChange& change, Done done)
{
    if (stopping_) {
        done({state(), "the service is stopping"});
        return;
    }
    if (!online_) {
        done({state(), "the port " + options_.device + " is offline"});
        return;
    }
    queue_.push_back({change, std::move(done)});
    scheduleNext();
}

// Started from the event loop, never from inside a caller: a submit can come from within
// another transfer's drain, or from a server that must not be entered again.
void RegisterService::scheduleNext()
{
    if (scheduled_ || queue_.empty())
        return;
    scheduled_ = true;
    QMetaObject::invokeMethod(this, &RegisterService::applyNext, Qt::QueuedConnection);
}

void RegisterService::applyNext()
{
    scheduled_ = false;
    if (transferring_ || queue_.empty() || !online_)
        return;  // the transfer on the wire schedules the next when it ends
    if (save_.isActive() && saveOverdue())
        return;  // the save goes first, then schedules this again
    Queued next = std::move(queue_.front());
    queue_.pop_front();
    const std::uint64_t value = next.change.applyTo(value_) & mask();
    transferring_ = true;
    // The drain runs the event loop: the device is looked at once the transfer has ended.
    if (watchNotifier_)
        watchNotifier_->setEnabled(false);
    const auto watchAgain = qScopeGuard([this] {
        if (watchNotifier_)
            watchNotifier_->setEnabled(true);
    });
    const auto began = std::chrono::steady_clock::now();
    try {
        driver_->sendValue(value, options_.bits);
    } catch (const std::exception& error) {
        transferring_ = false;
        online_ = false;  // the change on the wire is answered first, then those queued after it
        if (next.done)
            next.done({state(), "the port " + options_.device + " failed during the transfer"});
        goOffline(describe(error), true);
        finishStopIfIdle();
        return;
    }
    transferring_ = false;
    if (!unsaved())
        unsavedSince_ = std::chrono::steady_clock::now();
    value_ = value;
    ++seq_;
    if (options_.transferred)
        options_.transferred(std::chrono::steady_clock::now() - began);
    const RegisterState now = state();
    if (next.done)
        next.done({now, std::nullopt});
    emit stateChanged(now);
    // Saved after the answer, which never waits for the disk's sync: a crash in between
    // brings back the value before. The pause lets the server send the answer and every
    // event, and a client's next change arrive and be coalesced, before the sync holds the loop.
    save_.start(saveOverdue() ? std::chrono::milliseconds(0) : kQuietAfterLatch);
    finishStopIfIdle();
    scheduleNext();
}

bool RegisterService::unsaved() const
{
    return value_ && value_ != saved_;
}

bool RegisterService::saveOverdue() const
{
    return unsaved() && std::chrono::steady_clock::now() - unsavedSince_ >= kLongestUnsaved;
}

// Never inside a transfer (the drain runs the event loop), and while changes are queued
// only once the value has waited long: one save for a burst, at most a second late.
void RegisterService::saveWhenIdle()
{
    if (transferring_)
        return;  // its latch starts the timer again
    if (!queue_.empty() && !saveOverdue())
        return;  // so does the last queued change's
    saveLatched();
    scheduleNext();
}

void RegisterService::saveLatched()
{
    save_.stop();
    if (!unsaved())
        return;
    if (const auto failed = StateFile::save(stateFile_, options_.device, options_.bits, *value_))
        options_.log("the latched value is not remembered: " + *failed);
    else
        saved_ = value_;
}

void RegisterService::refuseQueued(const std::string& why)
{
    // Answered in order, each with the state as it stands; an answer may submit again.
    std::deque<Queued> refused;
    refused.swap(queue_);
    for (Queued& q : refused)
        if (q.done)
            q.done({state(), why});
}

void RegisterService::stop(std::function<void()> done)
{
    if (!stopping_)
        options_.log("stopping");
    stopping_ = true;
    stopped_ = std::move(done);
    retry_.stop();
    refuseQueued("the service is stopping");
    finishStopIfIdle();
}

void RegisterService::finishStopIfIdle()
{
    if (!stopping_ || transferring_ || !stopped_)
        return;
    refuseQueued("the service is stopping");
    saveLatched();
    auto done = std::move(stopped_);
    stopped_ = nullptr;
    done();
}
