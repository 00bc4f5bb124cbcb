/*
 * Turns the JSON text of a register's state into a ServedState, or into none when a part it
 * depends on is absent or of another type. readServedState checks the required keys and the width
 * first, because boardIn sizes its name table by that width. The board is then built with outputs
 * before interlocks, since an interlock lists its members by output name. Confirmations are laid
 * over last, one slot for each bit.
 */
#include "app/served_state_json.h"

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;

// Compares against kindName, so the spelling of each kind lives there alone. A kind left out of
// this list reads as unknown, and boardIn then gives up the whole board.
std::optional<OutputKind> kindNamed(const std::string& name)
{
    for (OutputKind kind : {OutputKind::Switch, OutputKind::Outlet, OutputKind::Light, OutputKind::Fan,
                            OutputKind::Valve, OutputKind::Button})
        if (kindName(kind) == name)
            return kind;
    return std::nullopt;
}

bool isString(const Json& j, const char* key)
{
    // contains has to come first: operator[] on a const Json must not be given a key that is
    // absent.
    return j.contains(key) && j[key].is_string();
}

// The outputs and interlocks as a board; none when an entry is not one.
std::optional<Board> boardIn(const Json& state, int bits)
{
    BoardConfig config;
    config.bits = bits;
    if (isString(state, "name"))
        config.name = state["name"].get<std::string>();
    const Json outputs = state.value("outputs", Json::array());
    if (!outputs.is_array())
        return std::nullopt;
    // Indexed by bit, so a position found here is the bit itself: bit 0 "pump" and bit 2 "fan"
    // give {"pump", "", "fan"}, and "fan" is found at 2.
    std::vector<std::string> names(static_cast<std::size_t>(bits));
    for (const Json& o : outputs) {
        if (!o.is_object() || !o.contains("bit") || !o["bit"].is_number_unsigned() || !isString(o, "name"))
            return std::nullopt;
        OutputConfig output;
        output.bit = o["bit"].get<int>();
        if (output.bit >= bits)
            return std::nullopt;
        output.name = o["name"].get<std::string>();
        // No kind, or one that is not text, means Switch; a text that names no known kind refuses
        // the board.
        const std::optional<OutputKind> kind =
            isString(o, "kind") ? kindNamed(o["kind"].get<std::string>()) : OutputKind::Switch;
        if (!kind)
            return std::nullopt;
        output.kind = *kind;
        // Only the exact text "low" gives Low. Unlike a kind, another word is not refused but read
        // as High.
        output.active = isString(o, "active") && o["active"].get<std::string>() == "low" ? ActiveLevel::Low
                                                                                         : ActiveLevel::High;
        names[static_cast<std::size_t>(output.bit)] = output.name;
        config.outputs.push_back(std::move(output));
    }
    const Json interlocks = state.value("interlocks", Json::array());
    if (!interlocks.is_array())
        return std::nullopt;
    for (const Json& i : interlocks) {
        if (!i.is_object() || !isString(i, "name") || !i.contains("outputs") || !i["outputs"].is_array())
            return std::nullopt;
        InterlockConfig interlock;
        interlock.name = i["name"].get<std::string>();
        interlock.deadTimeMs = i.contains("dead_time_ms") && i["dead_time_ms"].is_number_unsigned()
                                   ? i["dead_time_ms"].get<std::uint32_t>()
                                   : 0;
        for (const Json& member : i["outputs"]) {
            // A member that is not text takes the same way out as an unknown name. If two outputs
            // share a name, the lower bit is found.
            const auto at = member.is_string()
                                ? std::find(names.begin(), names.end(), member.get<std::string>())
                                : names.end();
            if (at == names.end())
                return std::nullopt;
            interlock.bits.push_back(static_cast<int>(at - names.begin()));
        }
        config.interlocks.push_back(std::move(interlock));
    }
    return Board(config);
}

}  // namespace

std::optional<ServedState> readServedState(const std::string& text)
{
    // With false as the third argument a syntax error throws nothing: the result is a discarded
    // value, which is_object below turns away.
    const Json state = Json::parse(text, nullptr, false);
    // "value" must be there but may be null, in which case served.value is left untouched.
    if (!state.is_object() || !state.contains("value") ||
        !(state["value"].is_null() || state["value"].is_number_unsigned()) || !state.contains("online") ||
        !state["online"].is_boolean() || !isString(state, "port"))
        return std::nullopt;
    ServedState served;
    served.port = state["port"].get<std::string>();
    served.online = state["online"].get<bool>();
    if (!state["value"].is_null())
        served.value = state["value"].get<std::uint64_t>();
    // Compared as 64 bits before the narrowing to int, so 4294967297 is refused instead of turning
    // into 1. Without "bits" the default width of ServedState stands.
    if (state.contains("bits")) {
        if (!state["bits"].is_number_unsigned() || state["bits"].get<std::uint64_t>() < 1 ||
            state["bits"].get<std::uint64_t>() > 64)
            return std::nullopt;
        served.bits = state["bits"].get<int>();
    }
    // Speed and seq are extras: one of the wrong type is passed over and the state still counts.
    if (state.contains("speed") && state["speed"].is_number_unsigned())
        served.speed = state["speed"].get<unsigned>();
    if (state.contains("seq") && state["seq"].is_number_unsigned())
        served.seq = state["seq"].get<std::uint64_t>();
    std::optional<Board> board = boardIn(state, served.bits);
    if (!board)
        return std::nullopt;
    served.board = std::move(*board);
    // Only a service with a wire back says "confirmed"; each output then says its own.
    if (state.contains("confirmed") && state.contains("outputs") && state["outputs"].is_array()) {
        // Every bit starts as unknown, and an output that brings no boolean of its own stays so.
        served.confirmed.assign(static_cast<std::size_t>(served.bits), std::nullopt);
        for (const Json& output : state["outputs"]) {
            if (!output.is_object() || !output.contains("bit") || !output["bit"].is_number_unsigned() ||
                !output.contains("confirmed") || !output["confirmed"].is_boolean())
                continue;
            const std::uint64_t bit = output["bit"].get<std::uint64_t>();
            if (bit < served.confirmed.size())
                served.confirmed[bit] = output["confirmed"].get<bool>();
        }
    }
    return served;
}
