/*
 * Decides what may serve as a node name and finds one when none was given. The default is the
 * adapter's serial, then its name, then the last part of the device path, each passed through
 * sanitiseNodeName, so the result satisfies isNodeName.
 */
#include "service/mqtt/node_name.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace {

// Plain ASCII ranges, so the locale has no say and bytes of UTF-8 letters are refused.
bool isNodeCharacter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// FNV-1a: short, and the same on every machine and in every version, as a node's name
// must stay.
std::uint32_t hashOf(const std::string& text)
{
    std::uint32_t h = 2166136261u;
    for (const char c : text)
        h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    return h;
}

}  // namespace

bool isNodeName(const std::string& name)
{
    return !name.empty() && std::all_of(name.begin(), name.end(), isNodeCharacter);
}

Expected<std::string> checkNodeName(const std::string& name)
{
    if (name.empty())
        return unexpected("an empty name");
    if (!isNodeName(name))
        return unexpected(
            "a node's name may hold only the letters A-Z and a-z, the digits 0-9, '_' and '-' (it "
            "is a level of every topic and part of the client id)");
    return name;
}

std::string sanitiseNodeName(const std::string& name)
{
    if (isNodeName(name))
        return name;
    std::string out = name;
    std::replace_if(
        out.begin(), out.end(), [](char c) { return !isNodeCharacter(c); }, '_');
    // Room for '-', eight hex digits and the terminating zero. The hash is of the name before
    // replacement, which keeps "A5:02" apart from "A5_02"; an empty name becomes "-811c9dc5".
    char hash[10];
    std::snprintf(hash, sizeof hash, "-%08x", static_cast<unsigned>(hashOf(name)));
    return out + hash;
}

std::optional<PortInfo> adapterOf(const std::string& device, const SystemPaths& paths)
{
    // stat follows links, so a by-id link gives the device number of the character device it
    // points to.
    struct stat st {};
    if (::stat(device.c_str(), &st) != 0 || !S_ISCHR(st.st_mode))
        return std::nullopt;
    return portOfDevice(st.st_rdev, paths);
}

std::string defaultNodeName(const std::string& device, const std::optional<PortInfo>& adapter)
{
    if (adapter && !adapter->serial.empty())
        return sanitiseNodeName(adapter->serial);
    if (adapter && !adapter->name.empty())
        return sanitiseNodeName(adapter->name);
    // A path without a slash is taken whole; "/dev/ttyUSB0" gives "ttyUSB0".
    const std::size_t slash = device.rfind('/');
    return sanitiseNodeName(slash == std::string::npos ? device : device.substr(slash + 1));
}
