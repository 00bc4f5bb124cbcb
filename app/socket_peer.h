#pragma once

#include "serial/expected.h"

#include <filesystem>
#include <string>
#include <sys/types.h>

// Who answers on a connected local socket, as the kernel says (SO_PEERCRED), and whether
// this user may take it for the port's service before sending it anything. Trusted are
// root, this user, the port's owner, and the owner of the socket's folder when root gave
// that folder to it (systemd's RuntimeDirectory, /run/tavolin for the system unit's user):
// no one else can have put a socket there. Anyone else may have moved the service's socket
// away and be listening at its path.
struct SocketPeer {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;

    static Expected<SocketPeer> of(int fd);
    // "user nobody (uid 65534), PID 4242 (python3)"
    std::string describe() const;
};

// Nothing when the server at fd (connected to socket, serving device) may be trusted, else
// the sentence that says who answered and why nothing is sent to it.
Expected<void> trustServer(int fd, const std::filesystem::path& socket, const std::string& device);
