#pragma once

#include <chrono>
#include <string>

// An FTDI adapter's latency timer (sysfs latency_timer, in ms): how often the chip sends its
// modem status when it has no data to send. Held at 1 ms while the chain is read back, and
// put back as it was found when released, where this process may write it.
class LatencyTimer {
public:
    LatencyTimer() = default;
    ~LatencyTimer() { release(); }
    LatencyTimer(const LatencyTimer&) = delete;
    LatencyTimer& operator=(const LatencyTimer&) = delete;

    // Sets the attribute to 1 ms; the period in effect afterwards. Where it cannot be set
    // (another user's file, a read-only /sys), what stands in the way is in warning().
    // Throws SerialError when the attribute cannot be read at all.
    std::chrono::milliseconds hold(const std::string& attribute, const std::string& port);
    void release() noexcept;
    const std::string& warning() const { return warning_; }

private:
    std::string attribute_;
    int found_ = 0;  // the value to put back; 0 when nothing was changed
    std::string warning_;
};
