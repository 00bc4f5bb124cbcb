/*
 * Reads the interlock groups, turning each listed name or number into a bit and refusing members
 * that cannot share a group. A table of outputs indexed by bit is built once from the config and
 * consulted for each group. The outputs must therefore be read already, and config.outputs must
 * stay unchanged while the groups are being read, as the table points into it.
 */
#include "board/config_sections.h"
#include "board/names.h"
#include "board/toml_fields.h"

#include <algorithm>

namespace {

// Both lists have one entry for each bit of the register; configured holds null where the file has
// no section for the bit.
struct Outputs {
    std::vector<std::string> names;  // every bit's, "Bit I" where the file names none
    std::vector<const OutputConfig*> configured;
};

Outputs outputsOf(const BoardConfig& config)
{
    Outputs all{{}, std::vector<const OutputConfig*>(config.bits, nullptr)};
    for (int bit = 0; bit < config.bits; ++bit)
        all.names.push_back(defaultName(bit));
    for (const OutputConfig& o : config.outputs) {
        // Indexed without a check: the output reader has already refused bits at or beyond
        // config.bits.
        all.names[o.bit] = o.name;
        all.configured[o.bit] = &o;
    }
    return all;
}

int memberBit(const toml::node& node, const Outputs& outputs, const std::string& group)
{
    // A placeholder, since there is no bit yet: a string or an integer replaces it, and any other
    // type ends in a fault.
    Expected<int> bit = unexpected("");
    if (node.is_string())
        bit = findOutput(outputs.names, node.as_string()->get());
    else if (node.is_integer())
        bit = findOutput(outputs.names, node.as_integer()->get());
    else
        fault(node.source(), group + ": each of outputs must be a name or a bit number");
    if (!bit)
        fault(node.source(), group + ": " + bit.error());
    return *bit;
}

// A button's pulse cannot wait for a dead time, and two outputs that both start on would
// break the group at every start.
void checkMember(const toml::node& node, const Outputs& outputs, const std::string& group, int bit,
                 const std::vector<int>& before)
{
    const std::string& name = outputs.names[bit];
    const OutputConfig* o = outputs.configured[bit];
    // Compared by bit, so an output listed once by name and once by number is caught too.
    if (std::find(before.begin(), before.end(), bit) != before.end())
        fault(node.source(), group + " names " + name + " (bit " + std::to_string(bit) + ") twice");
    if (o && o->kind == OutputKind::Button)
        fault(node.source(), group + ": " + name + " is a button, and a button cannot be interlocked");
    // Looking only at earlier members still covers each pair once: in 2, 5, 7 the last is compared
    // with 2 and 5. A bit without a section cannot conflict, as it has no power_on of its own.
    for (int other : before)
        if (o && o->powerOn == PowerOn::On && outputs.configured[other] &&
            outputs.configured[other]->powerOn == PowerOn::On)
            fault(node.source(), group + ": " + outputs.names[other] + " and " + name +
                                     " both have power_on = \"on\", and may not be on together");
}

InterlockConfig readInterlock(const toml::key& key, const toml::table& table, const Outputs& outputs)
{
    const std::string group = "interlock \"" + std::string(key.str()) + "\"";
    if (const Expected<void> valid = validInterlockName(key.str()); !valid)
        fault(key.source(), "interlock name " + valid.error());
    refuseUnknownKeys(table, {"outputs", "dead_time_ms"}, "[interlock." + std::string(key.str()) + "]");
    InterlockConfig interlock{std::string(key.str()), {}, 0};
    const toml::node* members = table.get("outputs");
    if (!members)
        fault(key.source(), group + " has no outputs (a list of at least two names or bit numbers)");
    for (const toml::node& member : arrayAt(*members, "outputs")) {
        // The member is checked before it is added, or it would be found as its own duplicate.
        const int bit = memberBit(member, outputs, group);
        checkMember(member, outputs, group, bit, interlock.bits);
        interlock.bits.push_back(bit);
    }
    // Repeats were refused above, so two entries here are two different outputs.
    if (interlock.bits.size() < 2)
        fault(members->source(), group + " needs at least two outputs");
    // Without the key the dead time stays 0; the upper limit of 10,000 fits the narrower type.
    if (const toml::node* n = table.get("dead_time_ms"))
        interlock.deadTimeMs =
            static_cast<std::uint32_t>(integerAt(*n, "dead_time_ms", 0, ConfigLimits::kDeadTimeMs));
    return interlock;
}

}  // namespace

void readInterlockSections(const toml::table& interlocks, BoardConfig& config)
{
    // Built after the outputs are complete and shared by all groups, since reading interlocks does
    // not change it.
    const Outputs outputs = outputsOf(config);
    for (const auto& [key, node] : inFileOrder(interlocks))
        config.interlocks.push_back(
            readInterlock(*key, tableAt(*node, "interlock." + std::string(key->str())), outputs));
}
