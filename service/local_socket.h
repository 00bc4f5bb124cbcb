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

// Binds and listens on the path, mode 0660 with the group when given. A socket file left
// by a service that ended without removing it is replaced; a socket a service still
// answers on, or a file there that is not a socket, is an error naming it.
Expected<int> listenAt(const std::filesystem::path& path, std::optional<gid_t> group);

// Whether a service answers on the socket at the path: it is a socket and a connection
// to it is taken. Nothing is sent.
bool answers(const std::filesystem::path& path);

}  // namespace LocalSocket
