#pragma once

#include "serial/modem_input.h"
#include "serial/ports.h"

#include <chrono>
#include <string>

// How a port's driver reports a modem input, as far as the program relies on it: whether
// it can at all, and how long after a clock byte has left a read shows the chain's new
// level. A kernel UART reads its status register on each call; USB adapters send theirs
// in packets.
struct InputReport {
    bool reports = true;
    std::string whyNot;                  // when it cannot: said with the adapter's name
    bool latencyTimer = false;           // FTDI: a status packet every latency_timer ms
    std::chrono::microseconds fresh{0};  // otherwise: the wait for a status sent after the byte
};

// From the driver sysfs names; port is absent for a device sysfs does not describe (a pty).
InputReport inputReportOf(const PortInfo* port, ModemInput input);
