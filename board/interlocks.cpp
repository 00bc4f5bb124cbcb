#include "board/board.h"

#include <algorithm>
#include <bit>

namespace {

bool several(std::uint64_t bits)
{
    return std::popcount(bits) > 1;
}

}  // namespace

Expected<void> Board::check(std::uint64_t value) const
{
    const std::uint64_t on = onMask(value);
    for (const Interlock& group : interlocks_)
        if (several(on & group.members))
            return unexpected(names(on & group.members) + " of interlock \"" + group.name +
                              "\" may not be on together");
    return {};
}

// Break before make: a member turned on while another is on (or, the register's value
// unknown, may be) turns the others off in a first latch, and comes on dead_time_ms later
// in a second. Two members turned on at once have no order to take: refused.
Expected<std::vector<Latch>> Board::plan(std::optional<std::uint64_t> current, std::uint64_t wanted) const
{
    const std::uint64_t was = current ? onMask(*current) : 0;
    std::uint64_t on = onMask(wanted), held = 0;
    std::uint32_t wait = 0;
    for (const Interlock& group : interlocks_) {
        const std::uint64_t coming = on & ~was & group.members;
        if (several(coming))
            return unexpected(names(coming) + " of interlock \"" + group.name + "\" may not be on together");
        const std::uint64_t others = group.members & ~coming;
        if (!coming || (current && !(was & others)))
            continue;
        on &= ~others;
        held |= coming;
        wait = std::max(wait, group.deadTimeMs);
    }
    if (auto allowed = check(valueOf(on)); !allowed)
        return unexpected(allowed.error());
    if (!held)
        return std::vector<Latch>{{valueOf(on), 0}};
    return std::vector<Latch>{{valueOf(on & ~held), 0}, {valueOf(on), wait}};
}
