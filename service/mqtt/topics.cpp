#include "service/mqtt/topics.h"

#include "driver/value_text.h"
#include "service/json_text.h"

#include <charconv>
#include <nlohmann/json.hpp>

Topics::Topics(std::string name) : node(std::move(name)), base_("tavolin/" + node) {}

std::string Topics::discovery(int i) const
{
    return "homeassistant/switch/tavolin_" + node + "_bit" + std::to_string(i) + "/config";
}

std::optional<int> Topics::bitOfSetTopic(const std::string& topic, int bits) const
{
    const std::string head = base_ + "/bit/", tail = "/set";
    if (topic.size() <= head.size() + tail.size() || topic.compare(0, head.size(), head) != 0 ||
        topic.compare(topic.size() - tail.size(), tail.size(), tail) != 0)
        return std::nullopt;
    const std::string digits = topic.substr(head.size(), topic.size() - head.size() - tail.size());
    // One canonical spelling a bit: "07" or "+7" would be a second topic for it.
    if (digits.size() > 1 && digits[0] == '0')
        return std::nullopt;
    int i = -1;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), i);
    if (error != std::errc() || end != digits.data() + digits.size() || i < 0 || i >= bits)
        return std::nullopt;
    return i;
}

QByteArray discoveryConfig(const Topics& topics, int bit, const DeviceFacts& facts)
{
    nlohmann::json device{{"identifiers", nlohmann::json::array({"tavolin_" + topics.node})},
                          {"name", "Tavolin " + topics.node},
                          {"sw_version", facts.swVersion}};
    if (facts.adapter) {
        const PortInfo& a = *facts.adapter;
        if (!a.manufacturer.empty())
            device["manufacturer"] = a.manufacturer;
        device["model"] = !a.product.empty() ? a.product : a.driver;
        if (!a.serial.empty())
            device["serial_number"] = a.serial;
    }
    const nlohmann::json config{
        {"unique_id", "tavolin_" + topics.node + "_bit" + std::to_string(bit)},
        {"name", "Bit " + std::to_string(bit)},
        {"command_topic", topics.bitSet(bit)},
        {"state_topic", topics.bit(bit)},
        {"payload_on", kOn},
        {"payload_off", kOff},
        {"availability_topic", topics.availability()},
        {"payload_available", kOnline},
        {"payload_not_available", kOffline},
        {"device", device},
    };
    return jsonText(config);
}

std::string commandText(const QByteArray& payload)
{
    std::string_view text(payload.constData(), static_cast<std::size_t>(payload.size()));
    const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!text.empty() && space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && space(text.back()))
        text.remove_suffix(1);
    return std::string(text);
}

Expected<std::uint64_t> parseSetPayload(const QByteArray& payload, int bits)
{
    return parseRegisterValue(commandText(payload), bits);
}

std::optional<bool> parseSwitchPayload(const QByteArray& payload)
{
    const std::string text = commandText(payload);
    if (text == kOn)
        return true;
    if (text == kOff)
        return false;
    return std::nullopt;
}
