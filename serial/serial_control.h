#pragma once

#include "serial/line.h"
#include "serial/settings.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// The device port N names on Linux: /dev/ttyS{N-1}, as COMN is elsewhere. The one place
// that says so.
std::string portDevice(int number);

// The serial communications control: one property per operation, over a Line.
class SerialControl {
public:
    // Port 1 names the given device, handed over once: the machine's first UART unless the
    // user chose another.
    explicit SerialControl(std::unique_ptr<Line> line, std::string firstPort = portDevice(1));
    ~SerialControl();  // closes the port
    SerialControl(const SerialControl&) = delete;
    SerialControl& operator=(const SerialControl&) = delete;

    // Port 1 is the first port's device; port N beyond it is portDevice(N).
    std::string devicePath(int port) const;

    void setCommPort(std::int16_t port);
    std::int16_t CommPort() const { return commPort_; }
    void setSettings(std::string_view settings);
    std::string Settings() const { return settings_.text(); }
    void setPortOpen(bool open);
    bool PortOpen() const { return open_; }

    void setRTSEnable(bool asserted);
    void setDTREnable(bool asserted);
    // Returns once the bytes have left the line, so that RTS never moves under a
    // clock byte still waiting in a queue.
    void setOutput(std::string_view bytes);
    // Whether closing the port lowers DTR, which latches the register: yes unless told
    // otherwise, as after a transfer that failed half-way.
    void setHangupOnClose(bool hangup);
    // The chain's answer: the input its last register's QH' is wired to, watched once the
    // port is open (an adapter that cannot report it is refused here), then read before each
    // clock byte, as the control's CTSHolding, DSRHolding and CDHolding are.
    void watchInput(ModemInput input);
    bool InputHolding(ModemInput input);
    std::string Input();
    std::int16_t InBufferCount();
    // The open port's descriptor, to be watched for input and hang-up, never read or
    // written past this control; -1 while closed or where the line has none.
    int CommID() const { return open_ ? line_->descriptor() : -1; }

private:
    void requireOpen(const char* operation) const;

    std::unique_ptr<Line> line_;
    std::string firstPort_;
    std::int16_t commPort_ = 1;
    LineSettings settings_;
    bool open_ = false;
};
