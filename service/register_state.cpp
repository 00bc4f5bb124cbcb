#include "service/register_state.h"

#include "service/json_text.h"

#include <nlohmann/json.hpp>

namespace {

nlohmann::ordered_json outputJson(const ServedOutput& output)
{
    nlohmann::ordered_json json;
    json["bit"] = output.bit;
    json["name"] = output.name;
    json["kind"] = std::string(kindName(output.kind));
    json["on"] = output.on ? nlohmann::ordered_json(*output.on) : nlohmann::ordered_json(nullptr);
    if (output.offInMs)
        json["off_in_ms"] = *output.offInMs;
    return json;
}

}  // namespace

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
    if (!state.name.empty())
        json["name"] = state.name;
    nlohmann::ordered_json outputs = nlohmann::ordered_json::array();
    for (const ServedOutput& output : state.outputs)
        outputs.push_back(outputJson(output));
    json["outputs"] = std::move(outputs);
    json["saved"] = state.saved;
    if (!state.by.empty())
        json["by"] = state.by;
    return jsonText(json);
}
