/*
 * Builds the JSON text that tells clients the register's state. describeBoard copies the board's
 * active levels and interlocks into a state; stateJson then reads the state alone, so it shows
 * whatever levels and interlocks that state holds by then. The chain's answer goes through
 * shownReadback once, and that one copy feeds both the top-level keys and the outputs' own.
 * Nothing is kept between calls.
 */
#include "service/register_state.h"

#include "service/json_text.h"

#include <nlohmann/json.hpp>

namespace {

// Three outcomes stay apart: a known false is written as false, and only an empty optional becomes
// null.
nlohmann::ordered_json orNull(const std::optional<bool>& known)
{
    return known ? nlohmann::ordered_json(*known) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json outputJson(const ServedOutput& output, const std::optional<Confirmer::State>& readback)
{
    nlohmann::ordered_json json;
    json["bit"] = output.bit;
    json["name"] = output.name;
    json["kind"] = std::string(kindName(output.kind));
    json["active"] = std::string(activeName(output.active));
    json["on"] = orNull(output.on);
    if (output.offInMs)
        json["off_in_ms"] = *output.offInMs;
    if (readback)
        json["confirmed"] = orNull(bitConfirmed(*readback, output.bit));
    return json;
}

nlohmann::ordered_json interlockJson(const ServedInterlock& interlock)
{
    nlohmann::ordered_json json;
    json["name"] = interlock.name;
    json["outputs"] = interlock.outputs;
    json["dead_time_ms"] = interlock.deadTimeMs;
    return json;
}

}  // namespace

std::optional<Confirmer::State> shownReadback(const RegisterState& state)
{
    std::optional<Confirmer::State> shown = state.readback;
    // Emptying confirmed, rather than making it false, is what makes stateJson write null and
    // leave out the mismatch keys. Only the copy changes: state.readback keeps the last
    // comparison.
    if (shown && !state.online) {
        shown->confirmed.reset();
        shown->differing = 0;
        shown->answering = true;
        shown->perBit = true;
        shown->problem.clear();
    }
    return shown;
}

void describeBoard(RegisterState& state, const Board& board)
{
    // The outputs must be in the state already, as they are updated in place. A bit the board does
    // not have, such as 8 on a board of 8 bits, is never looked up and keeps its level.
    for (ServedOutput& output : state.outputs)
        if (output.bit >= 0 && output.bit < board.bits())
            output.active = board.output(output.bit).active;
    // Rebuilt from empty, so that describing the same state again does not list an interlock
    // twice.
    state.interlocks.clear();
    for (const Interlock& interlock : board.interlocks()) {
        ServedInterlock served{interlock.name, {}, interlock.deadTimeMs};
        for (int bit : interlock.bits)
            served.outputs.push_back(board.output(bit).name);
        state.interlocks.push_back(std::move(served));
    }
}

QByteArray stateJson(const RegisterState& state)
{
    // In the order people read it, as the README shows it; the value as a 64-bit integer,
    // never rounded through a double.
    nlohmann::ordered_json json;
    json["port"] = state.port;
    json["bits"] = state.bits;
    if (state.speed)
        json["speed"] = state.speed;
    json["value"] = state.value ? nlohmann::ordered_json(*state.value) : nlohmann::ordered_json(nullptr);
    json["online"] = state.online;
    const std::optional<Confirmer::State> readback = shownReadback(state);
    if (readback) {
        json["confirmed"] = orNull(readback->confirmed);
        // An empty confirmed does not equal false, so an unknown answer gives neither mismatch nor
        // problem.
        if (readback->confirmed == false) {
            nlohmann::ordered_json bits = nlohmann::ordered_json::array();
            // Lowest bit first: differing 40, binary 101000, gives [3, 5].
            for (int bit = 0; bit < 64; ++bit)
                if ((readback->differing >> bit) & 1)
                    bits.push_back(bit);
            json["mismatch"] = std::move(bits);
            json["problem"] = readback->problem;
        }
    }
    json["seq"] = state.seq;
    if (!state.name.empty())
        json["name"] = state.name;
    nlohmann::ordered_json outputs = nlohmann::ordered_json::array();
    for (const ServedOutput& output : state.outputs)
        outputs.push_back(outputJson(output, readback));
    json["outputs"] = std::move(outputs);
    nlohmann::ordered_json interlocks = nlohmann::ordered_json::array();
    for (const ServedInterlock& interlock : state.interlocks)
        interlocks.push_back(interlockJson(interlock));
    json["interlocks"] = std::move(interlocks);
    json["saved"] = state.saved;
    if (!state.by.empty())
        json["by"] = state.by;
    return jsonText(json);
}
