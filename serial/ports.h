#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// Where the kernel's facts about ports are read; tests give trees of their own.
struct SystemPaths {
    std::string sysfs = "/sys";
    std::string byId = "/dev/serial/by-id";  // udev's stable names
    std::string consoles = "/proc/consoles";
};

// A serial port as sysfs describes it. Found without opening it: an open moves RTS and DTR.
struct PortInfo {
    std::string name;    // "ttyUSB0"
    std::string device;  // "/dev/ttyUSB0"
    dev_t number = 0;
    std::string driver;                         // "ftdi_sio", "cdc_acm", "serial"
    bool usb = false;                           // behind a USB adapter, not one of the kernel's own UARTs
    std::string manufacturer, product, serial;  // USB only, as the adapter names itself
    std::string byId;                           // its stable name, where udev made one
    std::string deviceDir;  // its device's sysfs folder (an FTDI's latency_timer is there)
};

// Every serial port of the machine, in name order; ttyS entries with no UART behind
// them (type 0) are left out.
std::vector<PortInfo> findPorts(const SystemPaths& paths = {});
// The port with this device number, where sysfs knows one.
std::optional<PortInfo> portOfDevice(dev_t number, const SystemPaths& paths = {});
// True when the device number is one the kernel lists as a console.
bool isConsole(dev_t number, const std::string& consolesPath);

// "/dev/ttyUSB0 (ftdi_sio, FTDI FT232R USB UART, serial A50285BI)"
std::string describePort(const PortInfo& port);
// The listing, a line a port: device, driver, what the adapter says it is, the stable
// name; marked where it is the given device the program would use, or the console.
std::string listPorts(const std::vector<PortInfo>& ports, const std::string& chosen,
                      const SystemPaths& paths = {});
// What to say when a machine has no serial port at all.
inline constexpr const char* kNoPortFound =
    "No serial port was found on this machine: check that the adapter is plugged in, and what dmesg says "
    "about it.";

// The ports a user could start on instead: every port but the consoles, an adapter first
// (the likelier board), then in name order.
std::vector<PortInfo> portsToOffer(const SystemPaths& paths = {});
// What to say when the port to open does not exist: the ports there are, or where to look
// when there is none.
std::string missingPortFacts(const SystemPaths& paths = {});
