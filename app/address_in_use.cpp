#include "app/address_in_use.h"

#include "app/service_client.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace {

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The PID holding a flock on the inode, from /proc/locks: "1: FLOCK ADVISORY WRITE PID MAJ:MIN:INODE 0 EOF".
std::optional<pid_t> flockHolder(const struct stat& node, const std::string& proc)
{
    std::istringstream locks(readFile(proc + "/locks"));
    std::string line;
    while (std::getline(locks, line)) {
        char kind[16]{};
        int pid = 0;
        unsigned major = 0, minor = 0;
        unsigned long inode = 0;
        if (std::sscanf(line.c_str(), "%*d: %15s %*s %*s %d %x:%x:%lu", kind, &pid, &major, &minor, &inode) ==
                5 &&
            std::string(kind) == "FLOCK" && makedev(major, minor) == node.st_dev && inode == node.st_ino &&
            pid > 0)
            return pid;
    }
    return std::nullopt;
}

// A variable of the process's environment, where this user may read it (its own, or root).
std::optional<std::string> environmentOf(pid_t pid, const std::string& name, const std::string& proc)
{
    const std::string all = readFile(proc + "/" + std::to_string(pid) + "/environ");
    std::size_t at = 0;
    while (at < all.size()) {
        const std::size_t end = all.find('\0', at);
        const std::string entry = all.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (entry.rfind(name + "=", 0) == 0 && entry.size() > name.size() + 1)
            return entry.substr(name.size() + 1);
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return std::nullopt;
}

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

std::optional<std::string> servingSocketOf(const std::string& device, const std::string& proc)
{
    struct stat node {};
    if (::stat(device.c_str(), &node) != 0 || !S_ISCHR(node.st_mode))
        return std::nullopt;
    const auto pid = flockHolder(node, proc);
    if (!pid)
        return std::nullopt;
    const std::string self = proc + "/" + std::to_string(*pid);
    std::string comm = readFile(self + "/comm");
    while (!comm.empty() && comm.back() == '\n')
        comm.pop_back();
    const std::string arguments = readFile(self + "/cmdline");
    if (comm != "tavolin" || arguments.find(std::string("--serve") + '\0') == std::string::npos)
        return std::nullopt;
    const std::string socket = portName(device) + ".sock";
    // Its own runtime folder, where its environment may be read; else where the units put it:
    // the system unit's /run/tavolin, a user's /run/user/UID.
    if (const auto folder = environmentOf(*pid, "RUNTIME_DIRECTORY", proc))
        return (std::filesystem::path(*folder) / socket).string();
    if (const auto folder = environmentOf(*pid, "XDG_RUNTIME_DIR", proc))
        return (std::filesystem::path(*folder) / "tavolin" / socket).string();
    const std::filesystem::path system = std::filesystem::path("/run/tavolin") / socket;
    struct stat owner {};
    std::error_code ec;
    if (std::filesystem::exists(system, ec) || ::stat(self.c_str(), &owner) != 0)
        return system.string();
    return "/run/user/" + std::to_string(owner.st_uid) + "/tavolin/" + socket;
}

std::optional<std::string> addressInUse(const std::string& failure, const std::string& device,
                                        const ConfigPlaces& places, OptionSource listenFrom)
{
    if (failure.find("another service answers there") != std::string::npos)
        return failure;  // the port itself is served already: its words say so
    if (failure.find("in use by another program") != std::string::npos) {
        // Another service of this machine owns the port: a second one would fail the same way.
        if (const auto socket = servingSocketOf(device))
            return "cannot serve " + device + ": another service serves it already, with its socket " +
                   *socket +
                   ", where the window and --send reach it; stop that service first (systemctl stop, or "
                   "systemctl --user stop, tavolin@" +
                   portName(device) + ")";
        return std::nullopt;
    }
    if (failure.find(std::strerror(EADDRINUSE)) == std::string::npos)
        return std::nullopt;
    // Most often a second service for a port that is served already: no address helps.
    if (const auto served = findLocalService(device))
        return failure + "; " + device + " is served already, on " + served->string() +
               ", where the window and --send reach it";
    if (const auto socket = servingSocketOf(device))  // a socket this user cannot see (another's /run/user)
        return failure + "; " + device + " is served already, by the service whose socket is " + *socket +
               ", where the window and --send reach it";
    const std::string file = configFileOf(device, places).string();
    const std::string head =
        failure + "; another program listens there, another adapter's service perhaps: give " + device;
    switch (listenFrom) {
    case OptionSource::ConfigFile: return head + " another address in " + file + ", its listen under [serve]";
    case OptionSource::Defaults:
        // /etc/default/tavolin's options reach every instance: one address there is every adapter's.
        return head + " an address of its own in " + file +
               ", as listen = \"127.0.0.1:7596\" under [serve], and take --listen out of TAVOLIN_OPTIONS in "
               "/etc/default/tavolin, which every instance reads and which wins over the file";
    case OptionSource::CommandLine: break;
    }
    return head + " an address of its own in " + file +
           ", as listen = \"127.0.0.1:7596\" under [serve] (a --listen on the command line wins over it)";
}
