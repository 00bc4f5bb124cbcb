#include "board/board.h"

#include <bit>

// With a config, each output starts as its power_on says; buttons never start on. A
// remembered value that would break an interlock starts that group all off: which of its
// members was meant to stay on cannot be told.
StartValue Board::startValue(std::optional<std::uint64_t> remembered, bool restore) const
{
    if (!configured_)
        return {restore ? remembered : std::nullopt, {}};
    const std::uint64_t was = remembered ? onMask(*remembered) : 0;
    std::uint64_t on = 0;
    for (const Output& o : outputs_) {
        const std::uint64_t mask = std::uint64_t{1} << o.bit;
        if (o.powerOn == PowerOn::On || (o.powerOn == PowerOn::Restore && restore && (was & mask)))
            on |= mask;
    }
    on &= ~buttons_;
    StartValue start;
    for (const Interlock& group : interlocks_) {
        if (std::popcount(on & group.members) < 2)
            continue;
        start.notes.push_back(names(on & group.members) + " of interlock \"" + group.name +
                              "\" were to start on together: all of its outputs start off");
        on &= ~group.members;
    }
    start.value = valueOf(on);
    return start;
}

std::uint64_t Board::valueToSave(std::uint64_t value, std::uint64_t pulsing) const
{
    return withOff(value, buttons_ | pulsing);
}
