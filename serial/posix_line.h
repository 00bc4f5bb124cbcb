#pragma once

#include "serial/latency_timer.h"
#include "serial/line.h"
#include "serial/ports.h"

#include <chrono>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <termios.h>

// A serial port through termios and ioctl: exclusive, raw, no flow control, so that
// nothing but this program moves RTS or DTR.
class PosixLine : public Line {
public:
    // The paths say where the kernel lists its consoles and describes its ports.
    explicit PosixLine(SystemPaths paths = {});
    ~PosixLine() override;

    void open(const std::string& device, const LineSettings& settings) override;
    void configure(const LineSettings& settings) override;
    void close() noexcept override;

    void setRts(bool asserted) override;
    void setDtr(bool asserted) override;

    void setHangupOnClose(bool hangup) override;

    void write(std::string_view bytes) override;
    void drain() override;
    std::size_t bytesWaiting() override;
    std::size_t read(std::span<char> buffer) override;
    int descriptor() const override { return fd_; }
    void watchInput(ModemInput input) override;
    bool inputAsserted(ModemInput input) override;

    // Closes every port still open, undoing what its open did: for the exits that skip
    // destructors (the error report's, a signal's).
    static void closeAll() noexcept;

private:
    void setModemLine(int bit, bool asserted, const char* name);
    enum class Status { Unknown, Truthful, EmptyEarly };
    // False when the driver has no line status; otherwise whether it said empty.
    bool transmitterEmpty(bool& empty);
    void learnStatus();
    void waitForTransmitterEmpty(std::chrono::steady_clock::time_point from, bool spin);
    void waitForDrain();
    void sleepUntil(std::chrono::steady_clock::time_point deadline);

    SystemPaths paths_;
    std::string device_;
    int fd_ = -1;
    termios found_{};     // the port's settings as the open found them, put back at close
    bool hangup_ = true;  // close lowers DTR (HUPCL): our choice, not the tty's default
    std::chrono::nanoseconds frameTime_{};
    // The last write's frames: the earliest they can have left (counted from the call's start)
    // and the latest (from its return, for a UART that takes the byte late in the call).
    std::chrono::steady_clock::time_point leftAtEarliest_{}, leftAtLatest_{};
    // Whether the line status can be believed at the frame's earliest end: a UART that says
    // "empty" before a frame could have passed (QEMU's 16550) reports the byte taken, not sent.
    Status status_ = Status::Unknown;
    int busyBeforeFrameEnd_ = 0;                         // answers that showed the status follows the wire
    std::chrono::nanoseconds overshoot_{};               // how late sleeps have woken of late
    bool usb_ = false;                                   // a USB adapter: no true transmitter status to poll
    std::optional<PortInfo> port_;                       // as sysfs describes it; none for a pty
    std::chrono::steady_clock::time_point drainedAt_{};  // when the last byte was known to have left
    std::chrono::microseconds freshAfter_{};  // how long after that a modem status shows the chain's move
    LatencyTimer latency_;                    // an FTDI adapter's, held at 1 ms while read back
    bool hasLineStatus_ = true;               // cleared once the driver says it has no TIOCSERGETLSR
};
