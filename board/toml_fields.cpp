/*
 * Turns parsed TOML nodes into plain C++ values, or throws when a node does not fit. Each accessor
 * checks the node's type before it casts, since toml++'s as_ functions give a null pointer for any
 * other type. A mismatch goes through wrongType, which words it, to fault, which adds the place
 * and throws; range and unknown-key failures call fault directly. Nothing is kept between calls.
 */
#include "board/toml_fields.h"

#include <algorithm>

namespace {

std::string_view typeWords(toml::node_type type)
{
    switch (type) {
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a floating-point number";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::array: return "an array";
    case toml::node_type::table: return "a table";
    default: return "a date or time";
    }
}

// Being noreturn matters: the accessors dereference the cast right after their check, with no
// else. An integer where text is wanted under key "name" reads: name must be a string, not an
// integer.
[[noreturn]] void wrongType(const toml::node& node, std::string_view key, std::string_view wanted)
{
    fault(node.source(), std::string(key) + " must be " + std::string(wanted) + ", not " +
                             std::string(typeWords(node.type())));
}

}  // namespace

ConfigPlace placeOf(const toml::source_region& region)
{
    return {static_cast<int>(region.begin.line), static_cast<int>(region.begin.column)};
}

void fault(const toml::source_region& region, std::string what)
{
    throw ConfigFault{placeOf(region), std::move(what)};
}

// The pointers lead into the table itself, so the entries must not outlive it.
std::vector<std::pair<const toml::key*, const toml::node*>> inFileOrder(const toml::table& table)
{
    std::vector<std::pair<const toml::key*, const toml::node*>> entries;
    for (auto&& [key, node] : table)
        entries.emplace_back(&key, &node);
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        const auto& p = a.first->source().begin;
        const auto& q = b.first->source().begin;
        // Column counts only within one line, as in an inline table: 3:20 comes before 4:1.
        return p.line != q.line ? p.line < q.line : p.column < q.column;
    });
    return entries;
}

void refuseUnknownKeys(const toml::table& table, std::initializer_list<std::string_view> known,
                       std::string_view where)
{
    for (const auto& [key, node] : inFileOrder(table)) {
        if (std::find(known.begin(), known.end(), key->str()) != known.end())
            continue;
        // Built only for the first unknown key, as fault leaves the loop. Known keys a and b give
        // "(known: a, b)".
        std::string words;
        for (std::string_view k : known)
            words += (words.empty() ? "" : ", ") + std::string(k);
        fault(key->source(), "unknown key \"" + std::string(key->str()) + "\"" +
                                 (where.empty() ? "" : " in " + std::string(where)) + " (known: " + words +
                                 ")");
    }
}

// The reference is into the node, which must outlive its use.
const toml::table& tableAt(const toml::node& node, std::string_view what)
{
    if (!node.is_table())
        wrongType(node, what, "a table");
    return *node.as_table();
}

std::string stringAt(const toml::node& node, std::string_view key)
{
    if (!node.is_string())
        wrongType(node, key, "a string");
    return node.as_string()->get();
}

std::int64_t integerAt(const toml::node& node, std::string_view key, std::int64_t low, std::int64_t high,
                       std::string_view unit)
{
    // No conversion is made: 5.0 is a floating-point node and is refused.
    if (!node.is_integer())
        wrongType(node, key, "an integer");
    const std::int64_t value = node.as_integer()->get();
    // Both ends are allowed: with 1 to 8, 8 passes and 9 faults.
    if (value < low || value > high)
        fault(node.source(), std::string(key) + " must be from " + std::to_string(low) + " to " +
                                 std::to_string(high) + (unit.empty() ? "" : " " + std::string(unit)));
    return value;
}

bool booleanAt(const toml::node& node, std::string_view key)
{
    if (!node.is_boolean())
        wrongType(node, key, "true or false");
    return node.as_boolean()->get();
}

const toml::array& arrayAt(const toml::node& node, std::string_view key)
{
    if (!node.is_array())
        wrongType(node, key, "an array");
    return *node.as_array();
}
