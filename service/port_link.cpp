#include "service/port_link.h"

#include "serial/serial_error.h"
#include "service/pumping_line.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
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

std::string describe(const std::exception& error)
{
    if (const auto* serial = dynamic_cast<const SerialError*>(&error))
        return serial->line();
    return SerialError(51, std::string("Internal error: ") + error.what()).line();
}

}  // namespace

PortLink::PortLink(std::unique_ptr<Line> line, std::string device, std::string settings,
                   std::function<void()> onTheWire, std::function<void(const std::string&)> log)
    : device_(std::move(device)), log_(std::move(log)),
      comm_(std::make_unique<SerialControl>(
          std::make_unique<PumpingLine>(std::move(line), std::move(onTheWire)), device_)),
      panel_(std::make_unique<ServicePanel>(stopping_)),
      driver_(std::make_unique<RegisterDriver>(*comm_, *panel_, std::move(settings)))
{
    retry_.setInterval(kRetryMs);
    connect(&retry_, &QTimer::timeout, this, [this] {
        try {
            startUp();
        } catch (const std::exception&) {
            return;  // still away: the next second tries again
        }
        retry_.stop();
        emit back();
    });
    // An unplugged adapter's node leaves its folder at once, while an idle port would only
    // fail at its next transfer; watching the folder costs no system call until something goes.
    watchFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watchFd_ < 0) {
        log_(std::string("cannot watch for the device going away (") + std::strerror(errno) +
             "): an unplugged port is noticed at its next change");
        return;
    }
    watchNotifier_ = std::make_unique<QSocketNotifier>(watchFd_, QSocketNotifier::Read);
    connect(watchNotifier_.get(), &QSocketNotifier::activated, this, &PortLink::deviceEvent);
}

PortLink::~PortLink()
{
    watchNotifier_.reset();
    if (watchFd_ >= 0)
        ::close(watchFd_);
}

void PortLink::startUp()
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

void PortLink::close()
{
    watching_ = false;
    lineNotifier_.reset();
    if (comm_->PortOpen())
        comm_->setPortOpen(false);
}

void PortLink::send(std::uint64_t value, int bits, std::chrono::steady_clock::time_point latchAt)
{
    transferring_ = true;
    try {
        driver_->sendValue(value, bits, latchAt);
    } catch (...) {
        transferring_ = false;
        throw;
    }
    transferring_ = false;
}

void PortLink::retry()
{
    if (!stopping_)
        retry_.start();
}

void PortLink::stopping()
{
    stopping_ = true;
    retry_.stop();
}

void PortLink::watch()
{
    watching_ = true;
    watchLine();
    if (watchFd_ < 0)
        return;
    // Added at every start-up: a folder such as /dev/serial/by-id goes with its last device
    // and comes back with it, and a watch ends with the folder it was on.
    std::filesystem::path folder = std::filesystem::path(device_).parent_path();
    if (folder.empty())
        folder = ".";
    if (::inotify_add_watch(watchFd_, folder.c_str(),
                            IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR) < 0)
        log_("cannot watch " + folder.string() + " (" + std::strerror(errno) +
             "): an unplugged port is noticed at its next change");
}

// Something left the device's folder: if it was the device, or the folder itself, the
// port is gone. Never runs inside a transfer (the notifier is off then).
void PortLink::checkDevice()
{
    const std::string name = std::filesystem::path(device_).filename();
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
    if (!ours || !watching_)
        return;
    std::error_code error;
    if (!std::filesystem::exists(device_, error)) {
        emit lost(device_ + " is gone");
        return;
    }
    // Replaced at once by a new node: the port held open may be the old one's, hung up.
    try {
        comm_->InBufferCount();
    } catch (const std::exception& failed) {
        emit lost(describe(failed));
    }
}

// A tty hung up while its node stays is seen only on its own descriptor: the loop's wait
// watches it too, so that an idle port costs no system call until input or a hang-up comes.
void PortLink::watchLine()
{
    lineNotifier_.reset();
    const int fd = comm_->CommID();
    if (fd < 0)
        return;
    lineNotifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(lineNotifier_.get(), &QSocketNotifier::activated, this, &PortLink::checkLine);
}

// Input between transfers is read and dropped, as a transfer's drain drops it; a hang-up
// makes the port offline. Inside a transfer the drain does both.
void PortLink::checkLine()
{
    if (transferring_ || !watching_)
        return;
    pollfd line{comm_->CommID(), POLLIN, 0};
    if (::poll(&line, 1, 0) > 0 && (line.revents & (POLLHUP | POLLERR | POLLNVAL))) {
        emit lost(device_ + " hung up");
        return;
    }
    try {
        if (comm_->InBufferCount() > 0)
            comm_->Input();
    } catch (const std::exception& failed) {
        emit lost(describe(failed));
    }
}

// The drain runs the event loop, and the port must not close under a transfer: an event seen
// then is looked at once the transfer has ended. The notifier stays on between transfers:
// switching it costs the event loop a wake-up.
void PortLink::deviceEvent()
{
    if (!transferring_) {
        checkDevice();
        return;
    }
    watchNotifier_->setEnabled(false);  // the descriptor stays readable until checkDevice reads it
    deviceEventWaits_ = true;
}

void PortLink::afterTransfer()
{
    if (!std::exchange(deviceEventWaits_, false))
        return;
    watchNotifier_->setEnabled(true);
    checkDevice();
}
