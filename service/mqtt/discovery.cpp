/*
 * Describes a board to Home Assistant as one JSON document. deviceConfig gathers a component for
 * each output and interlock, adds the problem sensor when the chain is read back, and wraps them
 * with the device, origin and availability. Topic names come from the Topics object passed in, and
 * the id runs through the unique ids, so a changed id makes new entities in Home Assistant. The
 * remaining functions supply values that have to agree with that document, such as the select's
 * current choice.
 */
#include "service/mqtt/discovery.h"

#include "service/json_text.h"
#include "service/mqtt/node_name.h"

#include <arpa/inet.h>
#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

// Facts that are empty are left out rather than sent as empty strings. A board without a name is
// called after its node.
json deviceBlock(const Topics& topics, const std::string& id, const Board& board, const DeviceFacts& facts)
{
    json device{{"ids", json::array({"tavolin_" + id})},
                {"name", board.name().empty() ? "Tavolin " + topics.node : board.name()}};
    if (facts.adapter) {
        const PortInfo& a = *facts.adapter;
        if (!a.manufacturer.empty())
            device["mf"] = a.manufacturer;
        // The product name wins; the driver's name stands in when there is none.
        if (!a.product.empty() || !a.driver.empty())
            device["mdl"] = !a.product.empty() ? a.product : a.driver;
        if (!a.serial.empty())
            device["sn"] = a.serial;
    }
    if (!facts.configurationUrl.empty())
        device["cu"] = facts.configurationUrl;
    return device;
}

// The keys each platform needs for a plain on/off over bit/I and bit/I/set.
json outputComponent(const Topics& topics, const std::string& id, const Output& output)
{
    const int i = output.bit;
    json c{{"name", output.name}, {"uniq_id", "tavolin_" + id + "_bit" + std::to_string(i)}};
    switch (output.kind) {
    case OutputKind::Button:
        // A press is a pulse of the configured length.
        c["p"] = homeAssistantPlatform(output.kind);
        c["cmd_t"] = topics.bitPulse(i);
        // The payload of a press is the pulse length as decimal text, so an output with pulseMs
        // 500 sends "500". A button has no state topic and returns before the on/off keys.
        c["pl_prs"] = std::to_string(output.pulseMs);
        return c;
    // Valves have their own key names for commands and states, so they cannot share the on/off
    // keys at the end.
    case OutputKind::Valve:
        c["p"] = homeAssistantPlatform(output.kind);
        c["cmd_t"] = topics.bitSet(i);
        c["stat_t"] = topics.bit(i);
        c["pl_open"] = kOn;
        c["pl_cls"] = kOff;
        c["stat_open"] = kOn;
        c["stat_clsd"] = kOff;
        return c;
    // Gets its device class here, then takes the same keys as a switch, a light or a fan.
    case OutputKind::Outlet: c["dev_cla"] = "outlet"; break;
    case OutputKind::Light:
    case OutputKind::Fan:
    case OutputKind::Switch: break;
    }
    c["p"] = homeAssistantPlatform(output.kind);
    c["cmd_t"] = topics.bitSet(i);
    c["stat_t"] = topics.bit(i);
    c["pl_on"] = kOn;
    c["pl_off"] = kOff;
    return c;
}

// The options are "Off" and then the members' names in the order of the interlock's bits.
// interlockChoice returns these same strings; Home Assistant accepts only a listed option as a
// select's state, so the two must change together.
json interlockComponent(const Topics& topics, const std::string& id, const Board& board,
                        const Interlock& lock)
{
    json options = json::array({kSelectOff});
    for (const int bit : lock.bits)
        options.push_back(board.output(bit).name);
    const std::string key = interlockKey(lock);
    return {{"p", "select"},
            {"name", lock.name},
            {"uniq_id", "tavolin_" + id + "_interlock_" + key},
            {"cmd_t", topics.interlockSet(key)},
            {"stat_t", topics.interlock(key)},
            {"ops", options}};
}

// Read from the state topic, as a diagnostic of the device rather than a control.
json problemComponent(const Topics& topics, const std::string& id)
{
    return {{"p", "binary_sensor"},
            {"name", "Confirmation"},
            {"uniq_id", "tavolin_" + id + "_problem"},
            {"dev_cla", "problem"},
            {"ent_cat", "diagnostic"},
            {"stat_t", topics.state()},
            {"val_tpl", kProblemTemplate},
            {"pl_on", kOn},
            {"pl_off", kOff}};
}

bool isLoopback(const std::string& address)
{
    in_addr v4{};
    if (::inet_pton(AF_INET, address.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    return address == "::1";
}

}  // namespace

std::string_view homeAssistantPlatform(OutputKind kind)
{
    switch (kind) {
    case OutputKind::Switch:
    case OutputKind::Outlet: return "switch";
    case OutputKind::Light: return "light";
    case OutputKind::Fan: return "fan";
    case OutputKind::Valve: return "valve";
    case OutputKind::Button: return "button";
    }
    return "switch";
}

// Serves the component id, the unique id and both topics of an interlock, so renaming the
// interlock changes them all.
std::string interlockKey(const Interlock& interlock)
{
    return sanitiseNodeName(interlock.name);
}

// Nothing while the register's value is unknown, which differs from "Off", the answer for a known
// value with no member on. If several members are on, the first in the interlock's order is named.
std::optional<std::string> interlockChoice(const Board& board, const Interlock& interlock,
                                           std::optional<std::uint64_t> value)
{
    if (!value)
        return std::nullopt;
    for (const int bit : interlock.bits)
        if (board.isOn(*value, bit))
            return board.output(bit).name;
    return std::string(kSelectOff);
}

QByteArray deviceConfig(const Topics& topics, const std::string& id, const Board& board,
                        const DeviceFacts& facts)
{
    // Made an object from the start: a board without outputs or interlocks then gives {} instead
    // of null.
    json components = json::object();
    for (const Output& output : board.outputs())
        components["bit" + std::to_string(output.bit)] = outputComponent(topics, id, output);
    for (const Interlock& lock : board.interlocks())
        components["interlock_" + interlockKey(lock)] = interlockComponent(topics, id, board, lock);
    if (facts.readBack)
        components["problem"] = problemComponent(topics, id);
    const json config{
        {"dev", deviceBlock(topics, id, board, facts)},
        {"o", {{"name", "Tavolin"}, {"sw", facts.swVersion}, {"url", kProjectUrl}}},
        {"avty_t", topics.availability()},
        {"pl_avail", kOnline},
        {"pl_not_avail", kOffline},
        {"cmps", components},
    };
    return jsonText(config);
}

std::string configurationUrl(const std::optional<std::string>& address, int port, const std::string& hostName)
{
    if (!address || isLoopback(*address) || port <= 0)
        return {};
    const bool wildcard = *address == "0.0.0.0" || *address == "::";
    const std::string host = wildcard                                  ? hostName
                             : address->find(':') != std::string::npos ? "[" + *address + "]"
                                                                       : *address;
    return host.empty() ? std::string() : "http://" + host + ":" + std::to_string(port) + "/";
}
