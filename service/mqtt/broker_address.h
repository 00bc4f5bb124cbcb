#pragma once

#include "serial/expected.h"

#include <optional>
#include <string>

// Where the service's MQTT client connects, and as whom.
struct BrokerAddress {
    bool tls = false;  // mqtts://
    std::string host;
    int port = 1883;
    std::string user;                     // empty: no login
    std::optional<std::string> password;  // from a file or the environment, never the URL
    std::string caFile;                   // a private CA; empty: the system's store
};

// mqtt://[user@]host[:port] or mqtts://...: the address, or why it is not one. A password
// in the URL is refused: it would show in ps and in the shell's history.
Expected<BrokerAddress> parseBrokerUrl(const std::string& url);
