/*
 * Turns the JSON body of a PUT or PATCH into a RegisterChange, or into an error text for the
 * client. readJsonBody builds the node tree; parseChange then sorts the root's fields into
 * pointers and has each read by the helper for its form. PUT takes one whole value. PATCH combines
 * bit masks from "set" and "clear" with output lists from "on", "off", "toggle" and "pulse".
 * Helpers return Expected, and the first error is passed up unchanged.
 */
#include "service/http/change_body.h"

#include "driver/value_text.h"
#include "service/http/json_body.h"

#include <optional>
#include <tuple>

namespace {

// The nesting limit handed to readJsonBody.
constexpr int kMaxDepth = 32;

using Node = JsonNode;

// A number where an integer from 0 to max belongs.
Expected<std::uint64_t> integer(const Node& node, std::uint64_t max, const std::string& what,
                                std::uint64_t min = 0)
{
    // Cases that break share the out-of-range error after the switch; a wrong type or a fraction
    // returns its own message.
    switch (node.kind) {
    case Node::Kind::Unsigned:
        if (node.number >= min && node.number <= max)
            return node.number;
        break;
    // Below min whatever its size, since min is unsigned.
    case Node::Kind::Negative: break;
    // 1.0 and 1e3 are told they must be integers, while 18446744073709551616 has neither point nor
    // exponent and is reported as out of range.
    case Node::Kind::Float:
        // Beyond 64 bits the library has only a double for it: written as an integer, it
        // is one out of range.
        if (node.text.find_first_of(".eE") == std::string::npos)
            break;
        return unexpected(what + " must be an integer, not " + node.text);
    default:
        return unexpected(what + " must be a number, not " +
                          (node.kind == Node::Kind::String   ? std::string("a string")
                           : node.kind == Node::Kind::Object ? std::string("an object")
                           : node.kind == Node::Kind::Array  ? std::string("a list")
                                                             : node.text));
    }
    return unexpected(what + " " + node.text + " is out of range: " + std::to_string(min) + " to " +
                      std::to_string(max));
}

// A list of bit numbers as a mask.
Expected<std::uint64_t> bitList(const Node& node, const std::string& name, int bits)
{
    if (node.kind != Node::Kind::Array)
        return unexpected("\"" + name + "\" must be a list of bit numbers");
    // [0, 3] gives 1 | 8 = 9; repeats change nothing and an empty list gives 0.
    std::uint64_t mask = 0;
    for (const auto& item : node.items) {
        // The limit of bits - 1 also keeps the shift below within 64 bits.
        const Expected<std::uint64_t> bit =
            integer(item, static_cast<std::uint64_t>(bits - 1), "a bit in \"" + name + "\"");
        if (!bit)
            return unexpected(bit.error());
        mask |= std::uint64_t{1} << *bit;
    }
    return mask;
}

// A list of outputs, each a name or a bit number; the board finds them later.
Expected<std::vector<OutputRef>> outputList(const Node& node, const std::string& name)
{
    if (node.kind != Node::Kind::Array)
        return unexpected("\"" + name + "\" must be a list of output names or bit numbers");
    std::vector<OutputRef> refs;
    for (const auto& item : node.items) {
        // Strings are taken as they stand, without checking that such an output exists. Numbers
        // are held to 0 to 63, the bits of a 64-bit mask, not to this register's width, which is
        // not passed in here. The bit declared in the second condition is still in scope in the
        // last branch, which is where its error is read.
        if (item.kind == Node::Kind::String)
            refs.emplace_back(item.text);
        else if (const Expected<std::uint64_t> bit = integer(item, 63, "a bit in \"" + name + "\""))
            refs.emplace_back(static_cast<std::int64_t>(*bit));
        else
            return unexpected(bit.error());
    }
    return refs;
}

// "pulse": a list of outputs, each for its own pulse_ms, or an object of output to milliseconds.
Expected<OutputsChange> pulseList(const Node& node)
{
    OutputsChange change;
    if (node.kind == Node::Kind::Array) {
        const Expected<std::vector<OutputRef>> refs = outputList(node, "pulse");
        if (!refs)
            return unexpected(refs.error());
        // No length is stored in this form: ["a"] gives the pair "a" and nullopt, where {"a":200}
        // gives "a" and 200.
        for (const OutputRef& r : *refs)
            change.pulse.emplace_back(r, std::nullopt);
        return change;
    }
    if (node.kind != Node::Kind::Object)
        return unexpected("\"pulse\" must be a list of outputs or an object of output to milliseconds");
    // JSON keys are text, so an output in this form arrives as a string even if it is written with
    // digits.
    for (const auto& [output, ms] : node.members) {
        // The minimum is 1 here, so a pulse of 0 ms is refused as out of range.
        const Expected<std::uint64_t> length =
            integer(ms, ConfigLimits::kPulseMs, "the pulse of \"" + output + "\"", 1);
        if (!length)
            return unexpected(length.error());
        change.pulse.emplace_back(output, static_cast<std::int64_t>(*length));
    }
    return change;
}

// "on", "off", "toggle" and "pulse", in outputs' terms; empty when none is given.
Expected<std::optional<OutputsChange>> readOutputs(const Node* on, const Node* off, const Node* toggle,
                                                   const Node* pulse)
{
    // An empty optional is a success, distinct from an error: it tells parseChange that the body
    // had none of these four fields.
    if (!on && !off && !toggle && !pulse)
        return std::optional<OutputsChange>();
    OutputsChange change;
    // Pulses must be read first: the result replaces the whole of change, and would wipe the other
    // three lists if it came after them.
    if (pulse) {
        Expected<OutputsChange> pulses = pulseList(*pulse);
        if (!pulses)
            return unexpected(pulses.error());
        change = std::move(*pulses);
    }
    // Each tuple pairs a field with the list it fills and the name used in errors. Fields that
    // were not given are skipped and leave their list empty.
    for (auto [node, list, name] : {std::tuple{on, &change.on, "on"}, std::tuple{off, &change.off, "off"},
                                    std::tuple{toggle, &change.toggle, "toggle"}}) {
        if (!node)
            continue;
        Expected<std::vector<OutputRef>> refs = outputList(*node, name);
        if (!refs)
            return unexpected(refs.error());
        *list = std::move(*refs);
    }
    return std::optional(std::move(change));
}

}  // namespace

Expected<RegisterChange> parseChange(ChangeKind kind, const QByteArray& body, int bits)
{
    // The view borrows the body's bytes without copying them, and takes the length from the array
    // rather than from a terminator.
    const Expected<Node> root = readJsonBody(std::string_view(body.constData(), body.size()), kMaxDepth);
    if (!root)
        return unexpected(root.error());
    if (root->kind != Node::Kind::Object)
        return unexpected("the body must be a JSON object");

    // The largest value a register of this width holds, used as the limit for "value".
    const std::uint64_t max = registerMask(bits);
    const Node* value = nullptr;
    const Node* set = nullptr;
    const Node* clear = nullptr;
    const Node *on = nullptr, *off = nullptr, *toggle = nullptr, *pulse = nullptr;
    // The slots point into root's own nodes, so root has to outlive every use of them below. A PUT
    // recognises "value" alone; "set" in a PUT is as unknown as a misspelt key.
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
        const Expected<std::uint64_t> v = integer(*value, max, "\"value\"");
        if (!v)
            return unexpected(v.error());
        return RegisterChange::wholeValue(*v);
    }
    // Read ahead of "set" and "clear", so a mistake in the output lists is the one reported when
    // both parts have errors.
    Expected<std::optional<OutputsChange>> outputs = readOutputs(on, off, toggle, pulse);
    if (!outputs)
        return unexpected(outputs.error());
    std::optional<OutputsChange> terms = std::move(*outputs);
    // Presence is what counts: {"on":[]} or {"set":[]} is accepted, {} is not.
    if (!set && !clear && !terms)
        return unexpected("the body must give \"set\", \"clear\", \"on\", \"off\", \"toggle\" or \"pulse\"");
    std::uint64_t setMask = 0, clearMask = 0;
    if (set) {
        const Expected<std::uint64_t> m = bitList(*set, "set", bits);
        if (!m)
            return unexpected(m.error());
        setMask = *m;
    }
    if (clear) {
        const Expected<std::uint64_t> m = bitList(*clear, "clear", bits);
        if (!m)
            return unexpected(m.error());
        clearMask = *m;
    }
    // set [1,3] and clear [3,4] give masks 10 and 24, which share 8, so the error names bit 3, the
    // lowest in common. Only the two masks are compared here, not the output lists.
    if (const std::uint64_t both = setMask & clearMask) {
        int bit = 0;
        while (!((both >> bit) & 1))
            ++bit;
        return unexpected("bit " + std::to_string(bit) + " is both set and cleared");
    }
    // Once any output field was given, the masks travel along with the lists in one change, and
    // are 0 if "set" and "clear" were absent.
    if (terms)
        return RegisterChange::outputs(std::move(*terms), setMask, clearMask);
    return RegisterChange::someBits(setMask, clearMask);
}
