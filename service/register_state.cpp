#include "service/register_state.h"

#include "service/json_text.h"

#include <nlohmann/json.hpp>

QByteArray stateJson(const RegisterState& state)
{
    // In the order people read it, as the README shows it; the value as a 64-bit integer,
    // never rounded through a double.
    nlohmann::ordered_json json;
    json["port"] = state.port;
    json["bits"] = state.bits;
    json["value"] = state.value ? nlohmann::ordered_json(*state.value) : nlohmann::ordered_json(nullptr);
    json["online"] = state.online;
    json["seq"] = state.seq;
    return jsonText(json);
}
