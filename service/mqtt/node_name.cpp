#include "service/mqtt/node_name.h"

#include <sys/stat.h>

std::string sanitiseNodeName(const std::string& name)
{
    std::string out = name;
    for (char& c : out)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '-'))
            c = '_';
    return out;
}

std::optional<std::string> checkNodeName(const std::string& name, std::string* why)
{
    if (name.empty()) {
        *why = "an empty name";
        return std::nullopt;
    }
    if (name.find_first_of("/+#") != std::string::npos) {
        *why = "a name may not hold '/', '+' or '#': they would change what a topic means";
        return std::nullopt;
    }
    return sanitiseNodeName(name);
}

std::optional<PortInfo> adapterOf(const std::string& device, const SystemPaths& paths)
{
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
    const std::size_t slash = device.rfind('/');
    return sanitiseNodeName(slash == std::string::npos ? device : device.substr(slash + 1));
}
