#pragma once

#include "settings.h"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

// The operating system's side of a serial port, split the way the kernel splits it.
// Every failure throws SerialError.
class Line {
public:
    virtual ~Line() = default;

    virtual void open(const std::string& device, const LineSettings& settings) = 0;
    virtual void configure(const LineSettings& settings) = 0;  // applies at once to the open line
    virtual void close() noexcept = 0;

    virtual void setRts(bool asserted) = 0;
    virtual void setDtr(bool asserted) = 0;

    virtual void write(std::string_view bytes) = 0;        // queues on the transmitter
    virtual void drain() = 0;                              // waits until written bytes have left
    virtual std::size_t bytesWaiting() = 0;                // received, not yet read
    virtual std::size_t read(std::span<char> buffer) = 0;  // what is waiting, never blocks
};
