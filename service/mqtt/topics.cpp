#include "service/mqtt/topics.h"

#include <charconv>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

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
    const auto text = [](const std::string& s) { return QString::fromStdString(s); };
    QJsonObject device{{"identifiers", QJsonArray{text("tavolin_" + topics.node)}},
                       {"name", text("Tavolin " + topics.node)},
                       {"sw_version", text(facts.swVersion)}};
    if (facts.adapter) {
        const PortInfo& a = *facts.adapter;
        if (!a.manufacturer.empty())
            device["manufacturer"] = text(a.manufacturer);
        device["model"] = text(!a.product.empty() ? a.product : a.driver);
        if (!a.serial.empty())
            device["serial_number"] = text(a.serial);
    }
    const QJsonObject config{
        {"unique_id", text("tavolin_" + topics.node + "_bit" + std::to_string(bit))},
        {"name", text("Bit " + std::to_string(bit))},
        {"command_topic", text(topics.bitSet(bit))},
        {"state_topic", text(topics.bit(bit))},
        {"payload_on", kOn},
        {"payload_off", kOff},
        {"availability_topic", text(topics.availability())},
        {"payload_available", kOnline},
        {"payload_not_available", kOffline},
        {"device", device},
    };
    return QJsonDocument(config).toJson(QJsonDocument::Compact);
}

std::optional<std::uint64_t> parseSetPayload(const QByteArray& payload, int bits, std::string* why)
{
    const std::string text = payload.trimmed().toStdString();
    int base = 10;
    std::size_t start = 0;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        base = 16, start = 2;
    else if (text.size() > 2 && text[0] == '0' && (text[1] == 'b' || text[1] == 'B'))
        base = 2, start = 2;
    std::uint64_t value = 0;
    const char* first = text.data() + start;
    const char* last = text.data() + text.size();
    const auto [end, error] = std::from_chars(first, last, value, base);
    if (text.empty() || error != std::errc() || end != last || *first == '-' || *first == '+') {
        *why = error == std::errc::result_out_of_range ? "does not fit in 64 bits"
                                                       : "not a value (hex 0x.., binary 0b.. or decimal)";
        return std::nullopt;
    }
    if (bits < 64 && value >> bits != 0) {
        *why = "does not fit in " + std::to_string(bits) + " bits";
        return std::nullopt;
    }
    return value;
}

std::optional<bool> parseSwitchPayload(const QByteArray& payload)
{
    if (payload == kOn)
        return true;
    if (payload == kOff)
        return false;
    return std::nullopt;
}
