#include "board/config_sections.h"
#include "board/names.h"
#include "board/toml_fields.h"

#include <algorithm>

namespace {

int bitOfKey(const toml::key& key, int bits)
{
    const auto bit = bitNumber(key.str());
    if (!bit)
        fault(key.source(), "[output." + std::string(key.str()) + "]: \"" + std::string(key.str()) +
                                "\" is not a bit number");
    if (*bit >= bits)
        fault(key.source(), "output " + std::to_string(*bit) + " is beyond the register's " +
                                std::to_string(bits) + " bits (0 to " + std::to_string(bits - 1) + ")");
    return *bit;
}

// A name that reads as a number would be taken for that bit wherever outputs are named.
void checkName(const toml::node& node, int bit, const std::string& name)
{
    if (const Expected<void> valid = validName(name); !valid)
        fault(node.source(), "name " + valid.error());
    if (const auto number = bitNumber(name); number && *number != bit)
        fault(node.source(), "name \"" + name + "\" would be taken for bit " + name);
}

// A pulse output is a button: pulse_ms belongs to kind = "button" alone, and a button,
// pressed only, neither starts on nor needs a limit on staying on.
void checkButton(const toml::table& table, const OutputConfig& output)
{
    const bool button = output.kind == OutputKind::Button;
    if (const toml::node* n = table.get("pulse_ms"); n && !button)
        fault(n->source(), "pulse_ms is for kind = \"button\" (a pulse output is a button)");
    if (const toml::node* n = table.get("power_on"); n && button && output.powerOn == PowerOn::On)
        fault(n->source(), "power_on = \"on\": a button never starts on");
    if (const toml::node* n = table.get("max_on_s"); n && button)
        fault(n->source(), "max_on_s is for outputs that stay on; a button is only pulsed");
}

OutputConfig readOutput(const toml::table& table, int bit)
{
    refuseUnknownKeys(table, {"name", "kind", "active", "power_on", "pulse_ms", "max_on_s"},
                      "[output." + std::to_string(bit) + "]");
    OutputConfig o;
    o.bit = bit;
    o.name = defaultName(bit);
    if (const toml::node* n = table.get("name")) {
        o.name = stringAt(*n, "name");
        checkName(*n, bit, o.name);
    }
    using K = OutputKind;
    if (const toml::node* n = table.get("kind"))
        o.kind =
            choiceAt(*n, "kind", {K::Switch, K::Outlet, K::Light, K::Fan, K::Valve, K::Button}, kindName);
    if (const toml::node* n = table.get("active"))
        o.active = choiceAt(*n, "active", {ActiveLevel::High, ActiveLevel::Low}, activeName);
    if (const toml::node* n = table.get("power_on"))
        o.powerOn = choiceAt(*n, "power_on", {PowerOn::Restore, PowerOn::Off, PowerOn::On}, powerOnName);
    if (const toml::node* n = table.get("pulse_ms"))
        o.pulseMs =
            static_cast<std::uint32_t>(integerAt(*n, "pulse_ms", 1, ConfigLimits::kPulseMs, "(a day)"));
    if (const toml::node* n = table.get("max_on_s"))
        o.maxOnS =
            static_cast<std::uint32_t>(integerAt(*n, "max_on_s", 1, ConfigLimits::kMaxOnS, "(a week)"));
    checkButton(table, o);
    if (o.kind == OutputKind::Button && o.pulseMs == 0)
        o.pulseMs = ConfigLimits::kDefaultPulseMs;
    return o;
}

// An output not in the file, or in it without a name, is "Bit I": a name of that form given
// to another bit would make two outputs answer to it. Names differing in case only are one
// name to a reader. Of two alike, the later is wrong.
void checkUnique(const std::vector<std::pair<const toml::node*, int>>& named, const BoardConfig& config)
{
    std::vector<std::string> names;
    std::vector<std::size_t> namedAt(config.bits, named.size());  // its place in named; size(): unnamed
    for (int bit = 0; bit < config.bits; ++bit)
        names.push_back(defaultName(bit));
    for (std::size_t i = 0; i < named.size(); ++i) {
        const OutputConfig& o = config.outputs[named[i].second];
        names[o.bit] = o.name;
        namedAt[o.bit] = i;
    }
    std::vector<std::string> keys;
    for (const std::string& name : names)
        keys.push_back(nameKey(name));
    for (std::size_t i = 0; i < named.size(); ++i) {
        const OutputConfig& o = config.outputs[named[i].second];
        for (int bit = 0; bit < config.bits; ++bit) {
            if (bit == o.bit || keys[bit] != keys[o.bit] ||
                (namedAt[bit] != named.size() && namedAt[bit] > i))
                continue;
            const std::string otherCase =
                names[bit] != o.name ? " (\"" + names[bit] + "\", in another case)" : "";
            fault(
                named[i].first->source(),
                "name \"" + o.name + "\" is already bit " + std::to_string(bit) + "'s" + otherCase +
                    (namedAt[bit] == named.size() ? " (an output the file does not name is \"Bit I\")" : ""));
        }
    }
}

}  // namespace

void readOutputSections(const toml::table& outputs, BoardConfig& config)
{
    std::vector<std::pair<const toml::node*, int>> named;  // name nodes in file order, output index
    for (const auto& [key, node] : inFileOrder(outputs)) {
        const int bit = bitOfKey(*key, config.bits);
        const toml::table& table = tableAt(*node, "output." + std::string(key->str()));
        config.outputs.push_back(readOutput(table, bit));
        if (const toml::node* n = table.get("name"))
            named.emplace_back(n, static_cast<int>(config.outputs.size() - 1));
    }
    checkUnique(named, config);
    std::sort(config.outputs.begin(), config.outputs.end(), [](auto& a, auto& b) { return a.bit < b.bit; });
}
