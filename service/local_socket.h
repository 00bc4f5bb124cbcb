#pragma once

#include "serial/expected.h"

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

// The service's local socket: the same HTTP API for the programs of this machine, found by
// the port's name, reachable by whoever may open the port (its group), and needing no
// token, Host or Origin check: no browser reaches a local socket.
namespace LocalSocket {

// RUNTIME: the folder systemd made for the unit ($RUNTIME_DIRECTORY), else
// $XDG_RUNTIME_DIR/tavolin; empty when neither is set.
std::filesystem::path folder();

// RUNTIME/NAME.sock, NAME the port's name under /dev (a by-id link's own name); empty when
// there is no RUNTIME.
std::filesystem::path forPort(const std::string& device);

// Binds and listens on the path, mode 0660 with the group when given. Its folder is made
// here when missing (0750 with the group, else 0700), as ssh-agent and systemd make theirs;
// one that is not this user's own, or that others may write in, is refused: whoever may
// write there could move the socket away and answer in its place. A socket file left by a
// service that ended without removing it is replaced; a socket a service still answers on,
// or a file there that is not a socket, is an error naming it. When this user may not give
// the socket the group (not one of its members), the socket is 0600, this user's alone, and
// note (when given) says so. A failure leaves no file and no folder made here behind.
Expected<int> listenAt(const std::filesystem::path& path, std::optional<gid_t> group,
                       std::string* note = nullptr);

// Whether a service answers on the socket at the path: it is a socket and a connection
// to it is taken. Nothing is sent.
bool answers(const std::filesystem::path& path);

}  // namespace LocalSocket
