#include "service/http/change_body.h"

#include "driver/value_text.h"
#include "service/http/json_body.h"

#include <optional>
#include <tuple>

namespace {

constexpr int kMaxDepth = 32;

using Node = JsonNode;

// A number where an integer from 0 to max belongs.
std::optional<std::uint64_t> integer(const Node& node, std::uint64_t max, const std::string& what,
                                     std::string* why, std::uint64_t min = 0)
{
    switch (node.kind) {
    case Node::Kind::Unsigned:
        if (node.number >= min && node.number <= max)
            return node.number;
        break;
    case Node::Kind::Negative: break;
    case Node::Kind::Float:
        // Beyond 64 bits the library has only a double for it: written as an integer, it
        // is one out of range.
        if (node.text.find_first_of(".eE") == std::string::npos)
            break;
        *why = what + " must be an integer, not " + node.text;
        return std::nullopt;
    default:
        *why = what + " must be a number, not " +
               (node.kind == Node::Kind::String   ? std::string("a string")
                : node.kind == Node::Kind::Object ? std::string("an object")
                : node.kind == Node::Kind::Array  ? std::string("a list")
                                                  : node.text);
        return std::nullopt;
    }
    *why = what + " " + node.text + " is out of range: " + std::to_string(min) + " to " + std::to_string(max);
    return std::nullopt;
}

// A list of bit numbers as a mask.
std::optional<std::uint64_t> bitList(const Node& node, const std::string& name, int bits, std::string* why)
{
    if (node.kind != Node::Kind::Array) {
        *why = "\"" + name + "\" must be a list of bit numbers";
        return std::nullopt;
    }
    std::uint64_t mask = 0;
    for (const auto& item : node.items) {
        const auto bit =
            integer(item, static_cast<std::uint64_t>(bits - 1), "a bit in \"" + name + "\"", why);
        if (!bit)
            return std::nullopt;
        mask |= std::uint64_t{1} << *bit;
    }
    return mask;
}

// A list of outputs, each a name or a bit number; the board finds them later.
std::optional<std::vector<OutputRef>> outputList(const Node& node, const std::string& name, std::string* why)
{
    if (node.kind != Node::Kind::Array) {
        *why = "\"" + name + "\" must be a list of output names or bit numbers";
        return std::nullopt;
    }
    std::vector<OutputRef> refs;
    for (const auto& item : node.items) {
        if (item.kind == Node::Kind::String)
            refs.emplace_back(item.text);
        else if (const auto bit = integer(item, 63, "a bit in \"" + name + "\"", why))
            refs.emplace_back(static_cast<std::int64_t>(*bit));
        else
            return std::nullopt;
    }
    return refs;
}

// "pulse": a list of outputs, each for its own pulse_ms, or an object of output to milliseconds.
std::optional<OutputsChange> pulseList(const Node& node, std::string* why)
{
    OutputsChange change;
    if (node.kind == Node::Kind::Array) {
        const auto refs = outputList(node, "pulse", why);
        if (!refs)
            return std::nullopt;
        for (const OutputRef& r : *refs)
            change.pulse.emplace_back(r, std::nullopt);
        return change;
    }
    if (node.kind != Node::Kind::Object) {
        *why = "\"pulse\" must be a list of outputs or an object of output to milliseconds";
        return std::nullopt;
    }
    for (const auto& [output, ms] : node.members) {
        const auto length = integer(ms, ConfigLimits::kPulseMs, "the pulse of \"" + output + "\"", why, 1);
        if (!length)
            return std::nullopt;
        change.pulse.emplace_back(output, static_cast<std::int64_t>(*length));
    }
    return change;
}

// "on", "off", "toggle" and "pulse", in outputs' terms; empty when none is given.
Expected<std::optional<OutputsChange>> readOutputs(const Node* on, const Node* off, const Node* toggle,
                                                   const Node* pulse)
{
    if (!on && !off && !toggle && !pulse)
        return std::optional<OutputsChange>();
    std::string why;
    OutputsChange change;
    if (pulse) {
        auto pulses = pulseList(*pulse, &why);
        if (!pulses)
            return unexpected(why);
        change = std::move(*pulses);
    }
    for (auto [node, list, name] : {std::tuple{on, &change.on, "on"}, std::tuple{off, &change.off, "off"},
                                    std::tuple{toggle, &change.toggle, "toggle"}}) {
        if (!node)
            continue;
        auto refs = outputList(*node, name, &why);
        if (!refs)
            return unexpected(why);
        *list = std::move(*refs);
    }
    return std::optional(std::move(change));
}

}  // namespace

Expected<RegisterChange> parseChange(ChangeKind kind, const QByteArray& body, int bits)
{
    const Expected<Node> root = readJsonBody(std::string_view(body.constData(), body.size()), kMaxDepth);
    if (!root)
        return unexpected(root.error());
    if (root->kind != Node::Kind::Object)
        return unexpected("the body must be a JSON object");
    std::string why;

    const std::uint64_t max = registerMask(bits);
    const Node* value = nullptr;
    const Node* set = nullptr;
    const Node* clear = nullptr;
    const Node *on = nullptr, *off = nullptr, *toggle = nullptr, *pulse = nullptr;
    for (const auto& [key, node] : root->members) {
        const Node** slot = kind == ChangeKind::Put ? (key == "value" ? &value : nullptr)
                            : key == "set"          ? &set
                            : key == "clear"        ? &clear
                            : key == "on"           ? &on
                            : key == "off"          ? &off
                            : key == "toggle"       ? &toggle
                            : key == "pulse"        ? &pulse
                                                    : nullptr;
        if (!slot)
            return unexpected(
                "unknown field \"" + key + "\": " +
                (kind == ChangeKind::Put
                     ? "PUT takes only \"value\""
                     : "PATCH takes only \"set\", \"clear\", \"on\", \"off\", \"toggle\" and \"pulse\""));
        *slot = &node;
    }
    if (kind == ChangeKind::Put) {
        if (!value)
            return unexpected("the body must give \"value\"");
        const auto v = integer(*value, max, "\"value\"", &why);
        if (!v)
            return unexpected(why);
        return RegisterChange::wholeValue(*v);
    }
    Expected<std::optional<OutputsChange>> outputs = readOutputs(on, off, toggle, pulse);
    if (!outputs)
        return unexpected(outputs.error());
    std::optional<OutputsChange> terms = std::move(*outputs);
    if (!set && !clear && !terms)
        return unexpected("the body must give \"set\", \"clear\", \"on\", \"off\", \"toggle\" or \"pulse\"");
    std::uint64_t setMask = 0, clearMask = 0;
    if (set) {
        const auto m = bitList(*set, "set", bits, &why);
        if (!m)
            return unexpected(why);
        setMask = *m;
    }
    if (clear) {
        const auto m = bitList(*clear, "clear", bits, &why);
        if (!m)
            return unexpected(why);
        clearMask = *m;
    }
    if (const std::uint64_t both = setMask & clearMask) {
        int bit = 0;
        while (!((both >> bit) & 1))
            ++bit;
        return unexpected("bit " + std::to_string(bit) + " is both set and cleared");
    }
    if (terms)
        return RegisterChange::outputs(std::move(*terms), setMask, clearMask);
    return RegisterChange::someBits(setMask, clearMask);
}
