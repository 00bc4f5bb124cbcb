#include "service/mqtt/identity.h"

#include "service/mqtt/node_name.h"

#include <algorithm>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

// "usb1", the root hub of a controller's bus.
bool isRootHub(const std::string& name)
{
    return name.size() > 3 && name.compare(0, 3, "usb") == 0 &&
           std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ':' and '.' of sysfs names as '_': the mapping is one to one, since those names hold no '_'.
std::string nodeCharacters(std::string text)
{
    std::replace_if(
        text.begin(), text.end(), [](char c) { return c == ':' || c == '.'; }, '_');
    return sanitiseNodeName(text);
}

std::string baseName(const std::string& device)
{
    const std::size_t slash = device.rfind('/');
    return slash == std::string::npos ? device : device.substr(slash + 1);
}

// Ports of this machine on another USB device with the same serial, and whether the port's
// own device has more than one tty (a dual or quad UART, its ports told apart by interface).
struct SerialCensus {
    bool sharedWithAnother = false;
    bool severalOnDevice = false;
};

SerialCensus censusOf(const PortInfo& port, const UsbPlace& place, const SystemPaths& paths)
{
    SerialCensus census;
    for (const PortInfo& other : findPorts(paths)) {
        if (other.name == port.name || !other.usb)
            continue;
        const auto at = usbPlaceOf(other.name, paths);
        if (at && at->device == place.device)
            census.severalOnDevice = true;
        else if (other.serial == port.serial)
            census.sharedWithAnother = true;
    }
    return census;
}

std::string interfaceNumber(const UsbPlace& place)
{
    const std::size_t dot = place.interface.rfind('.');
    return dot == std::string::npos ? place.interface : place.interface.substr(dot + 1);
}

}  // namespace

std::optional<UsbPlace> usbPlaceOf(const std::string& portName, const SystemPaths& paths)
{
    std::error_code ec;
    fs::path d = fs::canonical(fs::path(paths.sysfs) / "class/tty" / portName / "device", ec);
    if (ec)
        return std::nullopt;
    for (; d.has_relative_path() && d.filename() != "devices"; d = d.parent_path()) {
        const fs::path device = d.parent_path();
        if (!fs::exists(device / "idVendor") || d.filename().string().find(':') == std::string::npos)
            continue;
        // d is the interface ("1-3:1.0"), its parent the USB device ("1-3"), above it hubs
        // up to the root hub ("usb1") and its controller.
        UsbPlace place;
        place.device = device.string();
        const std::string name = device.filename().string();
        const std::string iface = d.filename().string();
        place.ports = name.substr(name.find('-') + 1);
        place.interface = iface.substr(iface.find(':') + 1);
        for (fs::path up = device.parent_path(); up.has_relative_path(); up = up.parent_path())
            if (isRootHub(up.filename().string())) {
                place.controller = up.parent_path().filename().string();
                return place;
            }
        return std::nullopt;
    }
    return std::nullopt;
}

std::string portIdentity(const std::string& device, const std::optional<PortInfo>& port,
                         const SystemPaths& paths)
{
    if (!port)
        return sanitiseNodeName(baseName(device));
    const auto place = port->usb ? usbPlaceOf(port->name, paths) : std::nullopt;
    if (place && !port->serial.empty()) {
        const SerialCensus census = censusOf(*port, *place, paths);
        if (!census.sharedWithAnother)
            return census.severalOnDevice ? sanitiseNodeName(port->serial) + "-if" + interfaceNumber(*place)
                                          : sanitiseNodeName(port->serial);
    }
    if (place)
        return nodeCharacters("usb-" + place->controller + "-" + place->ports + "-" + place->interface);
    return sanitiseNodeName(port->name.empty() ? baseName(device) : port->name);
}
