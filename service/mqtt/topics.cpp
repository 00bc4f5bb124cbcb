/*
 * Builds the topics a node uses and takes incoming ones apart again. isCommand tells by shape
 * alone whether a topic is a command; the two functions after it extract the interlock key or the
 * bit number, and only the bit number is checked against a range. Payloads go through commandText
 * first, so surrounding white space does not matter to either parser.
 */
#include "service/mqtt/topics.h"

#include "driver/value_text.h"

#include <charconv>

// base_ is built from node because name has been moved from by then; node must therefore be
// declared before base_.
Topics::Topics(std::string name) : node(std::move(name)), base_("tavolin/" + node) {}

std::string Topics::deviceDiscovery(const std::string& id)
{
    return "homeassistant/device/tavolin_" + id + "/config";
}

std::string Topics::entityDiscovery(const std::string& node, int bit)
{
    return "homeassistant/switch/tavolin_" + node + "_bit" + std::to_string(bit) + "/config";
}

bool Topics::isCommand(const std::string& topic) const
{
    if (topic == set())
        return true;
    // The first slash after the head must be the one that opens the tail, which leaves exactly one
    // level between them, and the size test makes it non-empty: "/bit/3/set" after the node
    // passes, "/bit/3/x/set" and "/bit//set" do not.
    const auto levels = [&](const std::string& head, const std::string& tail) {
        return topic.size() > head.size() + tail.size() && topic.compare(0, head.size(), head) == 0 &&
               topic.compare(topic.size() - tail.size(), tail.size(), tail) == 0 &&
               topic.find('/', head.size()) == topic.size() - tail.size();
    };
    return levels(base_ + "/bit/", "/set") || levels(base_ + "/bit/", "/pulse") ||
           levels(base_ + "/interlock/", "/set");
}

std::optional<std::string> Topics::interlockOfSetTopic(const std::string& topic,
                                                       const std::string& tail) const
{
    const std::string head = base_ + "/interlock/";
    // The size test comes first: it keeps head and tail from sharing characters and the
    // subtraction below from wrapping around.
    if (topic.size() <= head.size() + tail.size() || topic.compare(0, head.size(), head) != 0 ||
        topic.compare(topic.size() - tail.size(), tail.size(), tail) != 0)
        return std::nullopt;
    std::string key = topic.substr(head.size(), topic.size() - head.size() - tail.size());
    if (key.find('/') != std::string::npos)
        return std::nullopt;
    return key;
}

std::optional<int> Topics::bitOfSetTopic(const std::string& topic, int bits, const std::string& tail) const
{
    const std::string head = base_ + "/bit/";
    if (topic.size() <= head.size() + tail.size() || topic.compare(0, head.size(), head) != 0 ||
        topic.compare(topic.size() - tail.size(), tail.size(), tail) != 0)
        return std::nullopt;
    const std::string digits = topic.substr(head.size(), topic.size() - head.size() - tail.size());
    // One canonical spelling a bit: "07" or "+7" would be a second topic for it.
    if (digits.size() > 1 && digits[0] == '0')
        return std::nullopt;
    int i = -1;
    // from_chars takes no '+' and stops at the first non-digit, so "3x" parses as 3 but fails the
    // end test. With 8 bits, 7 is the highest accepted and 8 is refused.
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), i);
    if (error != std::errc() || end != digits.data() + digits.size() || i < 0 || i >= bits)
        return std::nullopt;
    return i;
}

std::string commandText(const QByteArray& payload)
{
    std::string_view text(payload.constData(), static_cast<std::size_t>(payload.size()));
    // The range from '\t' to '\r' takes in tab, line feed, vertical tab, form feed and carriage
    // return.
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

// The match is exact after trimming; anything else gives no value, so a caller can tell an unknown
// word from off.
std::optional<bool> parseSwitchPayload(const QByteArray& payload)
{
    const std::string text = commandText(payload);
    if (text == kOn)
        return true;
    if (text == kOff)
        return false;
    return std::nullopt;
}
