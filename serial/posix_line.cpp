#include "serial/posix_line.h"

#include "serial/input_report.h"
#include "serial/log_line.h"
#include "serial/serial_error.h"
#include "serial/speeds.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// How long the transmitter may stay busy past a frame time before we call it stuck.
constexpr auto kTransmitterTimeout = std::chrono::milliseconds(100);
constexpr auto kLineStatusPoll = std::chrono::microseconds(20);
// Busy answers before the frame could have ended, in a row of bytes, before the status is
// believed at the frame's earliest end: one transfer's worth.
constexpr int kBusyAnswersToTrust = 8;

SerialError openError(const std::string& device, int err)
{
    switch (err) {
    // Plain: what to do about it is added where the error is reported.
    case ENOENT:
        return SerialError(err, "Cannot open " + device + ": " + std::strerror(err),
                           SerialError::Cause::Missing);
    case EACCES:
    case EPERM:
        return SerialError(err, "Cannot open " + device + ": " + std::strerror(err),
                           SerialError::Cause::Denied);
    case EBUSY:
    case EWOULDBLOCK:
        // A held flock says EWOULDBLOCK; the user needs to hear "in use" either way.
        return SerialError(EBUSY, "Cannot open " + device + ": the port is in use by another program (" +
                                      std::strerror(EBUSY) + ")");
    default: return osError(err, "Cannot open " + device);
    }
}

SerialError notSerialPort(const std::string& device, int err)
{
    return SerialError(err,
                       "Cannot open " + device + ": it is not a serial port (" + std::strerror(err) + ")");
}

// The port's settings as they stand; a port whose first termios call fails with EIO has no
// UART behind its node.
termios readSettings(int fd, const std::string& device)
{
    termios tio{};
    if (::tcgetattr(fd, &tio) == 0)
        return tio;
    const int err = errno;
    if (err == EIO)
        throw SerialError(err,
                          "Cannot open " + device + ": there is no serial port hardware at this device (" +
                              std::strerror(err) + ")",
                          SerialError::Cause::NoHardware);
    if (err == ENOTTY)
        throw notSerialPort(device, err);
    throw osError(err, "Cannot read the settings of " + device);
}

void applySettings(int fd, const std::string& device, const LineSettings& s, bool hangup)
{
    termios tio = readSettings(fd, device);
    ::cfmakeraw(&tio);
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | HUPCL);
    tio.c_cflag |= CLOCAL | CREAD | (hangup ? HUPCL : 0);
    tio.c_cflag |= s.dataBits == 5 ? CS5 : s.dataBits == 6 ? CS6 : s.dataBits == 7 ? CS7 : CS8;
    if (s.parity != 'N')
        tio.c_cflag |= PARENB | (s.parity == 'O' ? PARODD : 0);
    if (s.stopBits == 2)
        tio.c_cflag |= CSTOPB;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    const Speed* speed = speedOfBaud(s.baud);  // LineSettings::parse admits only the table's speeds
    if (!speed || ::cfsetspeed(&tio, speed->constant) != 0 || ::tcsetattr(fd, TCSANOW, &tio) != 0)
        throw osError(speed ? errno : EINVAL, "Cannot set " + s.text() + " on " + device);
    // tcsetattr succeeds when any part of the settings applied; an adapter that cannot do
    // the speed keeps another one, which would change the clock pulse without a word.
    if (::tcgetattr(fd, &tio) != 0)
        throw osError(errno, "Cannot read the settings of " + device);
    if (::cfgetospeed(&tio) != speed->constant) {
        const Speed* kept = speedOfConstant(::cfgetospeed(&tio));
        throw SerialError(EINVAL, "Cannot set " + std::to_string(s.baud) + " baud on " + device +
                                      ": the port stays at " +
                                      (kept ? std::to_string(kept->baud) + " baud" : "another speed"));
    }
}

// Undoes what an open did, on every path out: the exclusive flag, which the kernel keeps
// for as long as anyone has the tty open, and the settings the next program finds. Whether
// this close lowers DTR (which latches the register) is ours to say, whatever HUPCL the
// port came with: lowered by hand where the found settings would not, kept up by clearing
// HUPCL where they would.
void release(int fd, termios found, bool hangup) noexcept
{
    ::ioctl(fd, TIOCNXCL);
    const bool foundHangup = (found.c_cflag & HUPCL) != 0;
    if (hangup && !foundHangup) {
        const int dtr = TIOCM_DTR;
        ::ioctl(fd, TIOCMBIC, &dtr);
    }
    if (!hangup)
        found.c_cflag &= ~static_cast<tcflag_t>(HUPCL);
    ::tcsetattr(fd, TCSANOW, &found);
    ::close(fd);
}

// Every line open in this process, for the exits that skip destructors.
std::vector<PosixLine*>& openLines()
{
    static std::vector<PosixLine*> lines;
    return lines;
}

}  // namespace

PosixLine::PosixLine(SystemPaths paths) : paths_(std::move(paths)) {}

PosixLine::~PosixLine()
{
    close();
}

void PosixLine::open(const std::string& device, const LineSettings& settings)
{
    // Refuse the console before opening it: even an open can disturb it.
    struct stat st {};
    if (::stat(device.c_str(), &st) != 0)
        throw openError(device, errno);
    if (S_ISCHR(st.st_mode) && isConsole(st.st_rdev, paths_.consoles))
        throw SerialError(EBUSY,
                          "Refusing to open " + device + ": it is the system console (" +
                              std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)) +
                              " in " + paths_.consoles +
                              "), and the kernel's messages there would clock the register",
                          SerialError::Cause::Console);

    // Non-blocking only for the open itself, so that it never waits for a carrier.
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw openError(device, errno);
    // Both locks: root ignores TIOCEXCL, and flock alone binds only programs that use it.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        throw openError(device, err);
    }
    termios found{};
    try {
        found = readSettings(fd, device);
    } catch (...) {
        ::close(fd);
        throw;
    }
    try {
        if (::ioctl(fd, TIOCEXCL) != 0) {
            const int err = errno;
            throw err == ENOTTY ? notSerialPort(device, err) : osError(err, "Cannot lock " + device);
        }
        applySettings(fd, device, settings, true);
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
            throw osError(errno, "Cannot set up " + device);
    } catch (...) {
        release(fd, found, (found.c_cflag & HUPCL) != 0);
        throw;
    }
    fd_ = fd;
    found_ = found;
    hangup_ = true;
    device_ = device;
    frameTime_ = settings.frameTime();
    hasLineStatus_ = true;
    status_ = Status::Unknown;
    busyBeforeFrameEnd_ = 0;
    // From sysfs, not the name: a by-id link or a renamed node hides what is behind it.
    port_ = S_ISCHR(st.st_mode) ? portOfDevice(st.st_rdev, paths_) : std::nullopt;
    usb_ = port_ && port_->usb;
    freshAfter_ = {};
    openLines().push_back(this);
}

void PosixLine::configure(const LineSettings& settings)
{
    applySettings(fd_, device_, settings, hangup_);
    frameTime_ = settings.frameTime();
}

void PosixLine::close() noexcept
{
    if (fd_ < 0)
        return;
    latency_.release();
    release(fd_, found_, hangup_);
    fd_ = -1;
    std::erase(openLines(), this);
}

void PosixLine::closeAll() noexcept
{
    while (!openLines().empty())
        openLines().back()->close();
}

void PosixLine::setHangupOnClose(bool hangup)
{
    termios tio{};
    if (::tcgetattr(fd_, &tio) != 0)
        throw osError(errno, "Cannot read the settings of " + device_);
    tio.c_cflag = (tio.c_cflag & ~static_cast<tcflag_t>(HUPCL)) | (hangup ? HUPCL : 0);
    if (::tcsetattr(fd_, TCSANOW, &tio) != 0)
        throw osError(errno, "Cannot change the settings of " + device_);
    hangup_ = hangup;
}

void PosixLine::setModemLine(int bit, bool asserted, const char* name)
{
    if (::ioctl(fd_, asserted ? TIOCMBIS : TIOCMBIC, &bit) == 0)
        return;
    const int err = errno;
    const std::string what =
        std::string("Cannot ") + (asserted ? "assert " : "deassert ") + name + " on " + device_;
    if (err == ENOTTY || err == EINVAL)
        throw SerialError(err, what + ": the device has no modem control lines (" + std::strerror(err) + ")");
    throw osError(err, what);
}

void PosixLine::setRts(bool asserted)
{
    setModemLine(TIOCM_RTS, asserted, "RTS");
}

void PosixLine::setDtr(bool asserted)
{
    setModemLine(TIOCM_DTR, asserted, "DTR");
}

void PosixLine::write(std::string_view bytes)
{
    const auto frames = static_cast<long>(bytes.size()) * frameTime_;
    const Clock::time_point start = Clock::now();
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw osError(errno, "Cannot write to " + device_);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    // No byte can have left before its frames counted from the call's start; a UART that
    // reports itself empty at once (QEMU's 16550) may take the byte as late as the return.
    leftAtEarliest_ = start + frames;
    leftAtLatest_ = Clock::now() + frames;
}

void PosixLine::drain()
{
    if (usb_) {
        // FTDI chips answer the line status from a packet sent every 16 ms, so it says
        // "empty" under a byte still going out; ch341 and pl2303 have none, and their
        // tcdrain returns once the chip holds the byte. One frame more lets it leave.
        waitForDrain();
        sleepUntil(Clock::now() + frameTime_);
        drainedAt_ = Clock::now();
        return;
    }
    if (hasLineStatus_ && status_ != Status::EmptyEarly)
        learnStatus();
    if (!hasLineStatus_) {
        sleepUntil(leftAtLatest_);
        waitForDrain();
        return;
    }
    if (status_ == Status::Truthful) {
        // The byte leaves when the status says so: polled from the frame's earliest end on,
        // without a sleep between polls that would wake past it.
        sleepUntil(leftAtEarliest_);
        waitForTransmitterEmpty(leftAtEarliest_, true);
        return;
    }
    sleepUntil(leftAtLatest_);
    waitForTransmitterEmpty(leftAtLatest_, false);
}

// One look at the status while the byte cannot have left yet, since the call began less
// than a frame ago. "Empty" then is a status that does not follow the wire, for good; a
// run of "busy" answers is one that does. A write that took a whole frame tells nothing.
void PosixLine::learnStatus()
{
    bool empty = false;
    if (!transmitterEmpty(empty)) {
        hasLineStatus_ = false;
        return;
    }
    if (Clock::now() >= leftAtEarliest_)
        return;
    if (empty)
        status_ = Status::EmptyEarly;
    else if (status_ == Status::Unknown && ++busyBeforeFrameEnd_ >= kBusyAnswersToTrust)
        status_ = Status::Truthful;
}

// A sleep wakes late, by 30 us on some machines: a third of a frame at 115200. So wake
// early by what recent sleeps overshot, and spin the rest.
void PosixLine::sleepUntil(Clock::time_point deadline)
{
    const auto wake = deadline - overshoot_;
    if (Clock::now() < wake) {
        std::this_thread::sleep_until(wake);
        // Capped, so that one slow wake-up (the thread preempted) does not make every later wait spin.
        const std::chrono::nanoseconds late =
            std::min<std::chrono::nanoseconds>(Clock::now() - wake, frameTime_ / 2);
        overshoot_ = overshoot_.count() == 0 ? late : (7 * overshoot_ + late) / 8;  // the first sample whole
    }
    while (Clock::now() < deadline) {
    }
}

void PosixLine::waitForDrain()
{
    while (::tcdrain(fd_) != 0) {
        if (errno != EINTR)
            throw osError(errno, "Cannot wait for " + device_ + " to send");
    }
}

bool PosixLine::transmitterEmpty(bool& empty)
{
    unsigned int status = 0;
    if (::ioctl(fd_, TIOCSERGETLSR, &status) != 0) {
        if (errno == ENOTTY || errno == EINVAL)
            return false;
        throw osError(errno, "Cannot read the line status of " + device_);
    }
    empty = (status & TIOCSER_TEMT) != 0;
    return true;
}

// Polls the UART's line status: much finer than tcdrain, which sleeps in kernel ticks.
// Spun while the byte is due; a transmitter still busy a frame later is polled with pauses.
void PosixLine::waitForTransmitterEmpty(Clock::time_point from, bool spin)
{
    const auto deadline = from + kTransmitterTimeout;
    const auto spinUntil = from + frameTime_;
    for (;;) {
        bool empty = false;
        if (!transmitterEmpty(empty)) {
            hasLineStatus_ = false;
            waitForDrain();
            return;
        }
        if (empty)
            return;
        const Clock::time_point now = Clock::now();
        if (now > deadline)
            throw SerialError(ETIMEDOUT, "The transmitter of " + device_ + " did not empty within " +
                                             std::to_string(kTransmitterTimeout.count()) + " ms");
        if (!spin || now > spinUntil)
            std::this_thread::sleep_for(kLineStatusPoll);
    }
}

namespace {

int inputBit(ModemInput input)
{
    switch (input) {
    case ModemInput::Cts: return TIOCM_CTS;
    case ModemInput::Dsr: return TIOCM_DSR;
    case ModemInput::Dcd: return TIOCM_CAR;
    case ModemInput::Ri: return TIOCM_RNG;
    }
    return TIOCM_CTS;
}

}  // namespace

void PosixLine::watchInput(ModemInput input)
{
    const std::string named = port_ ? describePort(*port_) : device_;
    const std::string what =
        "Cannot read the chain back on " + std::string(inputName(input)) + " of " + named;
    const InputReport report = inputReportOf(port_ ? &*port_ : nullptr, input);
    if (!report.reports)
        throw SerialError(ENOTSUP, what + ": " + report.whyNot);
    int bits = 0;
    if (::ioctl(fd_, TIOCMGET, &bits) != 0) {
        const int err = errno;
        if (err == ENOTTY || err == EINVAL)
            throw SerialError(err,
                              what + ": the device reports no modem status (" + std::strerror(err) + ")");
        throw osError(err, what);
    }
    freshAfter_ = report.fresh;
    if (report.latencyTimer) {
        const auto period = latency_.hold(port_->deviceDir + "/latency_timer", named);
        if (!latency_.warning().empty())
            logLine(LogPriority::Warning, latency_.warning());
        // A packet sent after the byte left carries the status; one period more than the
        // timer, as the chip's timer runs on its own clock.
        freshAfter_ =
            std::chrono::duration_cast<std::chrono::microseconds>(period) + std::chrono::microseconds(100);
    }
}

bool PosixLine::inputAsserted(ModemInput input)
{
    if (freshAfter_.count() > 0)
        sleepUntil(drainedAt_ + freshAfter_);
    int bits = 0;
    if (::ioctl(fd_, TIOCMGET, &bits) != 0)
        throw osError(errno, "Cannot read " + std::string(inputName(input)) + " of " + device_);
    return (bits & inputBit(input)) != 0;
}

std::size_t PosixLine::bytesWaiting()
{
    int count = 0;
    if (::ioctl(fd_, FIONREAD, &count) != 0)
        throw osError(errno, "Cannot count the input of " + device_);
    return count < 0 ? 0 : static_cast<std::size_t>(count);
}

std::size_t PosixLine::read(std::span<char> buffer)
{
    for (;;) {
        const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN)
            return 0;
        throw osError(errno, "Cannot read from " + device_);
    }
}
