/*
 * Builds the two names of a connection's far end, one for the state and one for the log. For a
 * local socket the kernel's peer credentials give the user and process, and both names are the
 * same; over TCP they differ when the address must be kept from readers of the state.
 */
#include "service/http/peer_name.h"

#include <fstream>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

std::string userName(uid_t uid)
{
    passwd entry{}, *found = nullptr;
    std::vector<char> buffer(1024);
    // A lookup that finds no entry, or one too long for the buffer, falls back to the number.
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return found->pw_name;
    return "uid " + std::to_string(uid);
}

// The kernel's own short name of the program: /proc/PID/comm, at most 15 bytes, no path.
std::string programName(pid_t pid)
{
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    // A program can choose this name itself, so control bytes are replaced before it reaches a log
    // line. A process already gone leaves the name empty, and only its pid is given.
    for (char& c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    return name.empty() ? "pid " + std::to_string(pid) : name + " (pid " + std::to_string(pid) + ")";
}

}  // namespace

PeerName localPeer(int fd)
{
    ucred cred{};
    socklen_t size = sizeof cred;
    if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0)
        return {"the local socket", "the local socket"};
    const std::string who = "the local socket: " + userName(cred.uid) + ", " + programName(cred.pid);
    return {who, who};
}

PeerName networkPeer(const std::string& address, bool loopback, bool tokenRequired)
{
    const std::string log = "HTTP " + address + (tokenRequired ? " with the token" : " (no token is asked)");
    if (loopback || tokenRequired)
        return {"HTTP " + address, log};
    return {"HTTP from another machine", log};
}
