#pragma once

#include <cstdint>
#include <optional>
#include <QByteArray>
#include <string>

// What the service knows of the register, as the API and MQTT report it.
struct RegisterState {
    std::string port;                    // the device
    int bits = 8;                        // the register's width
    std::optional<std::uint64_t> value;  // what was last latched; empty before anything ever was
    bool online = false;                 // the port is open and answering
    std::uint64_t seq = 0;               // latches since the service started, a restore's included
};

// {"port": "...", "bits": 8, "value": 165 or null, "online": true, "seq": 12}
QByteArray stateJson(const RegisterState& state);

// One change of the register: the whole value, or bits set and cleared in the current
// one (unknown counts as 0). Bit i is 1 << i.
struct RegisterChange {
    static RegisterChange wholeValue(std::uint64_t value) { return {true, value, 0, 0}; }
    static RegisterChange someBits(std::uint64_t set, std::uint64_t clear) { return {false, 0, set, clear}; }

    std::uint64_t applyTo(std::optional<std::uint64_t> current) const
    {
        return whole ? value : (current.value_or(0) | set) & ~clear;
    }

    bool whole;
    std::uint64_t value, set, clear;
};
