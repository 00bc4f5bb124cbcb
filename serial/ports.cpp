#include "serial/ports.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <tuple>

namespace fs = std::filesystem;

namespace {

// One line of a sysfs attribute, without its newline; empty when it is not there.
std::string attribute(const fs::path& file)
{
    std::ifstream in(file);
    std::string value;
    std::getline(in, value);
    return value;
}

// The last component of where a link points: a device's driver or bus.
std::string linkName(const fs::path& link)
{
    std::error_code ec;
    const fs::path target = fs::read_symlink(link, ec);
    return ec ? std::string() : target.filename().string();
}

dev_t deviceNumber(const std::string& text)
{
    unsigned major = 0, minor = 0;
    return std::sscanf(text.c_str(), "%u:%u", &major, &minor) == 2 ? makedev(major, minor) : 0;
}

// A port from its class entry (sysfs/class/tty/NAME, or sysfs/dev/char/M:m), or nothing
// when it has no device behind it (virtual terminals, ptmx, console).
std::optional<PortInfo> describeEntry(const fs::path& entry, const std::string& name)
{
    std::error_code ec;
    const fs::path tty = fs::canonical(entry, ec);
    if (ec || !fs::exists(tty / "device"))
        return std::nullopt;
    if (name.rfind("ttyS", 0) == 0 && attribute(tty / "type") == "0")
        return std::nullopt;  // a ttyS the serial core made with no UART behind it
    PortInfo port;
    port.name = name;
    port.device = "/dev/" + name;
    port.number = deviceNumber(attribute(tty / "dev"));
    port.deviceDir = fs::canonical(tty / "device", ec).string();
    // Up from the port's device: the serial core's own port and controller devices come
    // first on newer kernels; the driver that matters sits on the bus above them.
    for (fs::path d = fs::canonical(tty / "device", ec); !ec && d.has_relative_path(); d = d.parent_path()) {
        const std::string bus = linkName(d / "subsystem");
        if (bus == "usb" || bus == "usb-serial")
            port.usb = true;
        if (port.driver.empty() && bus != "serial-base")
            port.driver = linkName(d / "driver");
        if (port.usb && fs::exists(d / "idVendor")) {  // the USB device itself
            port.manufacturer = attribute(d / "manufacturer");
            port.product = attribute(d / "product");
            port.serial = attribute(d / "serial");
            break;
        }
        if (d.filename() == "devices")
            break;
    }
    return port;
}

// ttyS2 before ttyS10: by the name's letters, then its number (shorter digits first).
bool byName(const PortInfo& a, const PortInfo& b)
{
    const auto key = [](const std::string& n) {
        const std::size_t digits = n.find_last_not_of("0123456789") + 1;
        return std::make_tuple(n.substr(0, digits), n.size() - digits, n.substr(digits));
    };
    return key(a.name) < key(b.name);
}

}  // namespace

std::vector<PortInfo> findPorts(const SystemPaths& paths)
{
    std::vector<PortInfo> ports;
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(fs::path(paths.sysfs) / "class/tty", ec))
        if (auto port = describeEntry(e.path(), e.path().filename().string()))
            ports.push_back(std::move(*port));
    std::sort(ports.begin(), ports.end(), byName);
    // udev's links point at the node by name: ../../ttyUSB0.
    for (const fs::directory_entry& e : fs::directory_iterator(paths.byId, ec))
        for (PortInfo& port : ports)
            if (port.byId.empty() && linkName(e.path()) == port.name)
                port.byId = e.path().string();
    return ports;
}

std::optional<PortInfo> portOfDevice(dev_t number, const SystemPaths& paths)
{
    const fs::path entry = fs::path(paths.sysfs) / "dev/char" /
                           (std::to_string(major(number)) + ":" + std::to_string(minor(number)));
    std::error_code ec;
    const fs::path tty = fs::canonical(entry, ec);
    return ec ? std::nullopt : describeEntry(entry, tty.filename().string());
}

bool isConsole(dev_t number, const std::string& consolesPath)
{
    std::ifstream consoles(consolesPath);
    std::string line;
    while (std::getline(consoles, line)) {
        // "ttyS0 -W- (EC p a) 4:64": the device number is the last field.
        const auto space = line.find_last_of(' ');
        if (deviceNumber(line.substr(space == std::string::npos ? 0 : space + 1)) == number)
            return true;
    }
    return false;
}

std::string describePort(const PortInfo& port)
{
    std::string what = port.driver.empty() ? "unknown driver" : port.driver;
    const std::string name = port.manufacturer.empty() ? port.product
                             : port.product.empty()    ? port.manufacturer
                                                       : port.manufacturer + " " + port.product;
    if (!name.empty())
        what += ", " + name;
    if (!port.serial.empty())
        what += ", serial " + port.serial;
    return port.device + " (" + what + ")";
}

std::string listPorts(const std::vector<PortInfo>& ports, const std::string& chosen, const SystemPaths& paths)
{
    std::error_code ec;
    const fs::path chosenTarget = fs::canonical(chosen, ec);
    std::string out;
    for (const PortInfo& port : ports) {
        out += describePort(port);
        if (!port.byId.empty())
            out += "  " + port.byId;
        if (port.number != 0 && isConsole(port.number, paths.consoles))
            out += "  [refused: the system console]";
        else if (chosen == port.device || chosen == port.byId || (!ec && chosenTarget == port.device))
            out += "  [used]";
        out += "\n";
    }
    return out;
}

std::vector<PortInfo> portsToOffer(const SystemPaths& paths)
{
    std::vector<PortInfo> offered;
    for (PortInfo& port : findPorts(paths))
        if (port.number == 0 || !isConsole(port.number, paths.consoles))
            offered.push_back(std::move(port));
    std::stable_partition(offered.begin(), offered.end(), [](const PortInfo& p) { return p.usb; });
    return offered;
}

std::string missingPortFacts(const SystemPaths& paths)
{
    std::string found;
    for (const PortInfo& port : findPorts(paths))
        if (port.number == 0 || !isConsole(port.number, paths.consoles))
            found += (found.empty() ? "" : ", ") + describePort(port);
    if (found.empty())
        return kNoPortFound;
    return "The serial ports on this machine: " + found + ".";
}
