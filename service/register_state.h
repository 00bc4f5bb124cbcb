#pragma once

#include "board/board.h"

#include <cstdint>
#include <optional>
#include <QByteArray>
#include <string>
#include <vector>

// An entry of the state's "outputs": the board's view of one bit, and while a pulse or a
// max_on_s runs, how long until the service switches it off.
struct ServedOutput : OutputState {
    std::optional<std::int64_t> offInMs = std::nullopt;
    ActiveLevel active = ActiveLevel::High;  // so that a client tells on from a set bit itself
};

// An entry of the state's "interlocks": its members by name, as a client shows them.
struct ServedInterlock {
    std::string name;
    std::vector<std::string> outputs;
    std::uint32_t deadTimeMs = 0;
};

// What the service knows of the register, as the API and MQTT report it.
struct RegisterState {
    std::string port;                        // the device
    int bits = 8;                            // the register's width
    std::optional<std::uint64_t> value;      // what was last latched; empty before anything ever was
    bool online = false;                     // the port is open and answering
    std::uint64_t seq = 0;                   // latches since the service started, a restore's included
    std::string name = {};                   // the board's, empty when its config file gives none
    std::vector<ServedOutput> outputs = {};  // one per bit, in bit order
    std::vector<ServedInterlock> interlocks = {};
};

// What a client needs of the board beside each output's state: the outputs' active levels
// and the interlocks, so that every client takes the board from the service.
void describeBoard(RegisterState& state, const Board& board);

// {"port": "...", "bits": 8, "value": 165 or null, "online": true, "seq": 12, "name": "..."
// (when given), "outputs": [{"bit": 0, "name": "Pump", "kind": "switch", "active": "high",
// "on": true}, ...], "interlocks": [{"name": "door", "outputs": ["Up", "Down"],
// "dead_time_ms": 300}, ...]}
QByteArray stateJson(const RegisterState& state);

// One change of the register: the whole value, or bits set and cleared in the current
// one (unknown counts as 0), or outputs switched in their own terms. Bit i is 1 << i.
struct RegisterChange {
    static RegisterChange wholeValue(std::uint64_t value) { return {true, value, 0, 0}; }
    static RegisterChange someBits(std::uint64_t set, std::uint64_t clear) { return {false, 0, set, clear}; }
    // Outputs named or numbered, on, off or pulsed, each output's active level applied (what
    // HTTP's "on", "off" and "pulse" and MQTT's bit commands submit), beside raw bits set and
    // cleared. The service resolves it against its board: an unknown name, an output named
    // twice or a bad pulse is refused as Invalid, nothing queued.
    static RegisterChange outputs(OutputsChange terms, std::uint64_t set = 0, std::uint64_t clear = 0)
    {
        return {false, 0, set, clear, std::move(terms)};
    }

    std::uint64_t applyTo(std::optional<std::uint64_t> current) const
    {
        return whole ? value : (current.value_or(0) | set) & ~clear;
    }

    bool whole;
    std::uint64_t value, set, clear;
    std::optional<OutputsChange> terms = std::nullopt;
};
