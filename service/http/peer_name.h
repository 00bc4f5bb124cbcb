#pragma once

#include <string>

// Who is at the far end of a connection, as the log and the state name the one who asked
// for a change.
struct PeerName {
    std::string shown;  // for the state, which every client may read
    std::string log;    // for the log, which may say more
};

// A client of the local socket: its user and program, from the socket's credentials.
PeerName localPeer(int fd);
// A client over TCP: its address, and whether it carried the token. An address beyond
// loopback is shown only where every reader of the state holds the token too.
PeerName networkPeer(const std::string& address, bool loopback, bool tokenRequired);
