#include "app/address_in_use.h"

#include "app/service_client.h"

#include <cerrno>
#include <cstring>

namespace {

// Where this port's [serve] would be read from: the file there is, else the system's folder
// for a service with no home of its own (the system unit's user), else the user's.
std::filesystem::path configFileOf(const std::string& device, const ConfigPlaces& places)
{
    if (const auto found = findConfigFile(std::nullopt, device, places))
        return *found;
    const std::string name = portName(device) + ".toml";
    const bool homeless = !places.home || places.home->empty() || *places.home == "/";
    if (homeless && !places.xdgConfigHome)
        return places.systemFolder / name;
    const std::filesystem::path user = places.xdgConfigHome && !places.xdgConfigHome->empty()
                                           ? std::filesystem::path(*places.xdgConfigHome)
                                           : std::filesystem::path(*places.home) / ".config";
    return user / "tavolin" / name;
}

}  // namespace

std::optional<std::string> addressInUse(const std::string& failure, const std::string& device,
                                        const ConfigPlaces& places)
{
    if (failure.find("another service answers there") != std::string::npos)
        return failure;  // the port itself is served already: its words say so
    if (failure.find(std::strerror(EADDRINUSE)) == std::string::npos)
        return std::nullopt;
    // Most often a second service for a port that is served already: no address helps.
    if (const auto served = findLocalService(device))
        return failure + "; " + device + " is served already, on " + served->string() +
               ", where the window and --send reach it";
    return failure + "; another program listens there, another adapter's service perhaps: give " + device +
           " an address of its own in " + configFileOf(device, places).string() +
           ", as listen = \"127.0.0.1:7596\" under [serve] (a --listen on the command line, as in "
           "/etc/default/tavolin, wins over it)";
}
