/*
 * Builds a register's table of outputs and answers for it by bit, name or value. Both constructors
 * fill one entry per bit; the configured one then overlays its outputs and gathers the level,
 * button and interlock masks. Lookups and listings read that table, whose index is the bit number.
 */
#include "board/board.h"

#include "board/names.h"
#include "driver/value_text.h"

namespace {

std::vector<std::string> namesOf(const std::vector<Output>& outputs)
{
    std::vector<std::string> names;
    for (const Output& o : outputs)
        names.push_back(o.name);
    return names;
}

}  // namespace

Board::Board(int bits) : all_(registerMask(bits))
{
    for (int bit = 0; bit < bits; ++bit) {
        Output plain;
        plain.bit = bit;
        plain.name = defaultName(bit);
        outputs_.push_back(std::move(plain));
    }
}

Board::Board(const BoardConfig& config) : Board(config.bits)
{
    configured_ = true;
    name_ = config.name;
    for (const OutputConfig& o : config.outputs) {
        // The delegated constructor has already filled every bit, so outputs absent from the
        // config keep their default name; at() throws for a bit beyond the register.
        outputs_.at(o.bit) = o;
        if (o.active == ActiveLevel::Low)
            activeLow_ |= std::uint64_t{1} << o.bit;
        if (o.kind == OutputKind::Button)
            buttons_ |= std::uint64_t{1} << o.bit;
    }
    for (const InterlockConfig& i : config.interlocks) {
        // The mask starts at 0 and is built from the list: bits 0 and 2 give 5.
        Interlock interlock{i.name, i.bits, i.deadTimeMs, 0};
        for (int bit : i.bits)
            interlock.members |= std::uint64_t{1} << bit;
        interlocks_.push_back(std::move(interlock));
    }
}

std::vector<OutputState> Board::states(std::optional<std::uint64_t> value) const
{
    std::vector<OutputState> states;
    // isOn applies the active level, so value 0 shows an active-low output as on.
    for (const Output& o : outputs_)
        states.push_back(
            {o.bit, o.name, o.kind, value ? std::optional<bool>(isOn(*value, o.bit)) : std::nullopt});
    return states;
}

Expected<int> Board::resolve(std::string_view reference) const
{
    return findOutput(namesOf(outputs_), reference);
}

Expected<int> Board::resolve(std::int64_t bit) const
{
    return findOutput(namesOf(outputs_), bit);
}

Expected<int> Board::resolve(const OutputRef& reference) const
{
    return std::visit([this](const auto& r) { return findOutput(namesOf(outputs_), r); }, reference);
}

std::string Board::names(std::uint64_t bits) const
{
    std::vector<const std::string*> listed;
    for (const Output& o : outputs_)
        if ((bits >> o.bit) & 1)
            listed.push_back(&o.name);
    // The last separator is tested after the first, so a single name gets neither comma nor "and";
    // no bits give an empty text.
    std::string text;
    for (std::size_t i = 0; i < listed.size(); ++i)
        text += (i == 0 ? "" : i + 1 == listed.size() ? " and " : ", ") + *listed[i];
    return text;
}
