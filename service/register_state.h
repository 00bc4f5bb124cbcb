#pragma once

#include "board/board.h"
#include "board/register_change.h"
#include "driver/confirmer.h"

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
    // With the chain read back: whether its answer confirmed the last latch, and what differed.
    std::optional<Confirmer::State> readback = std::nullopt;
    unsigned speed = 0;   // the line's speed in baud; 0: not told
    bool saved = true;    // false while the state file cannot be written
    std::string by = {};  // who asked for the last change that latched
};

// What a client needs of the board beside each output's state: the outputs' active levels
// and the interlocks, so that every client takes the board from the service.
void describeBoard(RegisterState& state, const Board& board);

// What the faces tell of the chain's answers: none without a wire back, and nothing confirmed
// while the port is offline, whatever the last comparison before it went said.
std::optional<Confirmer::State> shownReadback(const RegisterState& state);

// {"port": "...", "bits": 8, "value": 165 or null, "online": true, "seq": 12, "name": "..."
// (when given), "outputs": [{"bit": 0, "name": "Pump", "kind": "switch", "active": "high",
// "on": true}, ...], "interlocks": [{"name": "door", "outputs": ["Up", "Down"],
// "dead_time_ms": 300}, ...]}. With the chain read back, "confirmed": true, false or null
// after "online", on a mismatch "mismatch": [3, 5] (the bits that differed) and "problem",
// and each output's own "confirmed".
QByteArray stateJson(const RegisterState& state);
