#include "serial/input_report.h"

InputReport inputReportOf(const PortInfo* port, ModemInput input)
{
    using std::chrono::microseconds;
    if (!port || !port->usb)
        return {};  // the UART's own modem status register, read by the ioctl itself
    const std::string& driver = port->driver;
    if (driver == "ftdi_sio")
        return {true, {}, true, {}};
    if (driver == "cp210x")
        return {};  // asked of the chip by a control request on each read
    if (driver == "cdc_acm" && input == ModemInput::Cts)
        return {false,
                "its driver (cdc_acm) always reports CTS asserted: the USB class has no CTS to send",
                false,
                {}};
    // ch341, pl2303 and cdc_acm send the inputs on an interrupt endpoint polled every
    // millisecond or so; a driver not known here gets a wait long enough for any of them.
    if (driver == "ch341" || driver == "pl2303" || driver == "cdc_acm")
        return {true, {}, false, microseconds(2000)};
    return {true, {}, false, microseconds(20000)};
}
