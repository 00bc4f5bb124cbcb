#pragma once

#include "line.h"
#include "ports.h"

#include <chrono>
#include <string>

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

    void write(std::string_view bytes) override;
    void drain() override;
    std::size_t bytesWaiting() override;
    std::size_t read(std::span<char> buffer) override;

private:
    void setModemLine(int bit, bool asserted, const char* name);
    bool waitForTransmitterEmpty();
    void waitForDrain();
    void sleepUntil(std::chrono::steady_clock::time_point deadline);

    SystemPaths paths_;
    std::string device_;
    int fd_ = -1;
    std::chrono::nanoseconds frameTime_{};
    std::chrono::steady_clock::time_point sentBy_{};  // the earliest the last write can have left
    std::chrono::nanoseconds overshoot_{};            // how late sleeps have woken of late
    bool usb_ = false;                                // a USB adapter: no true transmitter status to poll
    bool hasLineStatus_ = true;                       // cleared once the driver says it has no TIOCSERGETLSR
};
