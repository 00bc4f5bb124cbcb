#pragma once

#include "serial/line.h"
#include "serial/ports.h"

#include <chrono>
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

    // Closes every port still open, undoing what its open did: for the exits that skip
    // destructors (the error report's, a signal's).
    static void closeAll() noexcept;

private:
    void setModemLine(int bit, bool asserted, const char* name);
    bool waitForTransmitterEmpty();
    void waitForDrain();
    void sleepUntil(std::chrono::steady_clock::time_point deadline);

    SystemPaths paths_;
    std::string device_;
    int fd_ = -1;
    termios found_{};     // the port's settings as the open found them, put back at close
    bool hangup_ = true;  // close lowers DTR (HUPCL): our choice, not the tty's default
    std::chrono::nanoseconds frameTime_{};
    std::chrono::steady_clock::time_point sentBy_{};  // the earliest the last write can have left
    std::chrono::nanoseconds overshoot_{};            // how late sleeps have woken of late
    bool usb_ = false;                                // a USB adapter: no true transmitter status to poll
    bool hasLineStatus_ = true;                       // cleared once the driver says it has no TIOCSERGETLSR
};
