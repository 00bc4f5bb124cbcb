#pragma once

#include "serial/expected.h"

#include <cstdint>
#include <string>

// The HTTP address's socket, bound and listening, for the daemon to take over. Bound with
// IP_FREEBIND (IPV6_FREEBIND for IPv6): an address this machine does not have yet, such as a
// LAN address while the network comes up at boot, is bound anyway and served from the moment
// it is there, instead of failing the start. A taken address fails as bind says
// ("Address already in use"); port 0 takes any free one.
Expected<int> listenOnTcp(const std::string& address, std::uint16_t port);

// Whether the address is one of this machine's interfaces now (a wildcard always is).
bool addressIsUp(const std::string& address);
