#pragma once

#include "serial/modem_input.h"
#include "serial/serial_error.h"
#include "serial/settings.h"

#include <cerrno>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

// The serial layer, from the bottom up:
//   Line          the operating system's side of one port, split the way the kernel splits
//                 it: open and configure, RTS, DTR, write, drain, count and read input.
//                 PosixLine is the real one (termios and ioctl); tests put a simulated
//                 UART (SimLine) or a pty in its place.
//   SerialControl the control the driver talks to, one property per operation, over a Line.
//   ports.h       the ports found in sysfs, never by opening them.
// Every failure throws SerialError, a number and a text; nothing is retried or swallowed.
//
// The wait: drain() returns only once every byte written has left the transmitter (on a
// kernel UART by its line status, on a USB adapter by tcdrain and one more frame), never
// before one frame per byte has passed since the write began, and fails rather than hangs
// when the transmitter does not empty.
class Line {
public:
    virtual ~Line() = default;

    virtual void open(const std::string& device, const LineSettings& settings) = 0;
    virtual void configure(const LineSettings& settings) = 0;  // applies at once to the open line
    virtual void close() noexcept = 0;

    virtual void setRts(bool asserted) = 0;
    virtual void setDtr(bool asserted) = 0;
    // Whether closing the port lowers DTR (and RTS), as it does unless told otherwise.
    virtual void setHangupOnClose(bool hangup) = 0;

    virtual void write(std::string_view bytes) = 0;        // queues on the transmitter
    virtual void drain() = 0;                              // waits until written bytes have left
    virtual std::size_t bytesWaiting() = 0;                // received, not yet read
    virtual std::size_t read(std::span<char> buffer) = 0;  // what is waiting, never blocks

    // Reading the chain back: watchInput says which input the last register's QH' is wired
    // to, and fails (naming the adapter) where the port cannot report it; inputAsserted
    // then reads it, once the status shows the clock byte before it has left. A line with
    // no modem inputs refuses both.
    virtual void watchInput(ModemInput input)
    {
        throw SerialError(ENOTTY, std::string("Cannot read ") + std::string(inputName(input)) +
                                      ": the line has no modem status inputs");
    }
    virtual bool inputAsserted(ModemInput input)
    {
        watchInput(input);
        return false;
    }

    // The open line's descriptor, for an event loop to watch: readable when input arrives and
    // when the tty hangs up. -1 while closed, and for a line that has none to watch.
    virtual int descriptor() const { return -1; }
};
