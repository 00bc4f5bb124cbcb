/*
 * Forwards port operations to one Line and keeps the state around it: port number, settings and
 * whether the port is open. Number and settings can be chosen while closed and are used by
 * setPortOpen(true); operations on the wire first pass requireOpen, which throws kPortNotOpen on a
 * closed port. Misuse is reported as a SerialError.
 */
#include "serial/serial_control.h"

#include "serial/serial_error.h"

#include <array>
#include <limits>

std::string portDevice(int number)
{
    return "/dev/ttyS" + std::to_string(number - 1);
}

SerialControl::SerialControl(std::unique_ptr<Line> line, std::string firstPort)
    : line_(std::move(line)), firstPort_(std::move(firstPort))
{
}

// Depends on open_, so a port already closed through setPortOpen(false) is not closed a second
// time.
SerialControl::~SerialControl()
{
    if (open_)
        line_->close();
}

std::string SerialControl::devicePath(int port) const
{
    // With the default first port, 1 gives /dev/ttyS0; 3 gives /dev/ttyS2 whatever the first port
    // is.
    return port == 1 ? firstPort_ : portDevice(port);
}

void SerialControl::setCommPort(std::int16_t port)
{
    if (open_)
        throw SerialError(SerialError::kPortAlreadyOpen,
                          "Cannot change the port while " + devicePath(commPort_) + " is open");
    if (port < 1)
        throw SerialError(SerialError::kInvalidPropertyValue,
                          "Invalid port number " + std::to_string(port) + ": ports count from 1");
    commPort_ = port;
}

void SerialControl::setSettings(std::string_view settings)
{
    // Parsing comes first: bad text throws before the line is touched, and settings_ changes only
    // once configure has returned.
    const LineSettings parsed = LineSettings::parse(settings);
    if (open_)
        line_->configure(parsed);
    settings_ = parsed;
}

void SerialControl::setPortOpen(bool open)
{
    // Closing a closed port does nothing; opening an open one is an error.
    if (open == open_) {
        if (open)
            throw SerialError(SerialError::kPortAlreadyOpen,
                              "Port " + devicePath(commPort_) + " is already open");
        return;
    }
    if (open)
        line_->open(devicePath(commPort_), settings_);
    else
        line_->close();
    // Reached only if the line call returned, so an open that throws leaves the control closed.
    open_ = open;
}

void SerialControl::requireOpen(const char* operation) const
{
    if (!open_)
        throw SerialError(SerialError::kPortNotOpen, std::string("Cannot ") + operation + ": port " +
                                                         devicePath(commPort_) + " is not open");
}

void SerialControl::setRTSEnable(bool asserted)
{
    requireOpen("set RTS");
    line_->setRts(asserted);
}

void SerialControl::setDTREnable(bool asserted)
{
    requireOpen("set DTR");
    line_->setDtr(asserted);
}

void SerialControl::setOutput(std::string_view bytes)
{
    requireOpen("send");
    line_->write(bytes);
    line_->drain();
}

void SerialControl::setHangupOnClose(bool hangup)
{
    requireOpen("keep DTR at close");
    line_->setHangupOnClose(hangup);
}

void SerialControl::watchInput(ModemInput input)
{
    requireOpen("read the chain back");
    line_->watchInput(input);
}

bool SerialControl::InputHolding(ModemInput input)
{
    requireOpen("read the chain back");
    return line_->inputAsserted(input);
}

std::string SerialControl::Input()
{
    requireOpen("read input");
    std::array<char, 1024> buffer;
    // At most 1024 bytes per call; the explicit length keeps NUL bytes in the result.
    const std::size_t n = line_->read(buffer);
    return std::string(buffer.data(), n);
}

std::int16_t SerialControl::InBufferCount()
{
    requireOpen("count input");
    // Capped at 32767: 40000 waiting bytes would otherwise become -25536 in the cast.
    constexpr std::size_t kMax = std::numeric_limits<std::int16_t>::max();
    return static_cast<std::int16_t>(std::min(line_->bytesWaiting(), kMax));
}
