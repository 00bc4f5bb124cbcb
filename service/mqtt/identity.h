#pragma once

#include "serial/ports.h"

#include <optional>
#include <string>

// Where a USB adapter sits, as sysfs names it: the host controller, the chain of hub ports
// (without the bus number, which the kernel may hand out in another order), and the
// interface its tty belongs to.
struct UsbPlace {
    std::string device;      // the USB device's own sysfs folder
    std::string controller;  // "0000:00:14.0"
    std::string ports;       // "3" or "3.2"
    std::string interface;   // "1.0": configuration and interface
};

// The USB place of a port by its name (ttyUSB0), where it is a USB adapter's.
std::optional<UsbPlace> usbPlaceOf(const std::string& portName, const SystemPaths& paths = {});

// The identity Home Assistant knows a port by, the same across renames and re-enumeration:
// the adapter's USB serial when no other adapter of this machine has the same one (cheap
// clones share theirs), else where it is plugged in, else the port's name. Only the
// characters of a node's name.
std::string portIdentity(const std::string& device, const std::optional<PortInfo>& port,
                         const SystemPaths& paths = {});
