/*
 * Turns a request that names outputs into masks of bits to set, clear and toggle, plus a list of
 * timed pulses. References are resolved and claimed first, list by list, with one shared mask
 * catching an output named twice. Only then are active levels and pulse lengths worked out for the
 * queued steps. The board itself is not altered, and the first error is returned in place of the
 * whole change, so a caller never receives half of one.
 */
#include "board/board.h"

#include "board/config.h"

namespace {

// One output's part in a change, once its reference is resolved.
struct Step {
    int bit;
    bool on;
    bool pulse;
    std::optional<std::int64_t> ms;
};

void turn(BitsChange& change, const Output& output, bool on)
{
    // For an active-low output the inequality flips the request: on gives true != true, so the bit
    // is cleared, and off gives false != true, so it is set.
    const bool level = on != (output.active == ActiveLevel::Low);
    (level ? change.set : change.clear) |= std::uint64_t{1} << output.bit;
}

}  // namespace

Expected<void> Board::takeInto(const OutputRef& reference, std::uint64_t& named) const
{
    const Expected<int> bit = resolve(reference);
    if (!bit)
        return unexpected(bit.error());
    const std::uint64_t mask = std::uint64_t{1} << *bit;
    // The mask spans all four lists, so the same output under off and toggle clashes just as it
    // would twice under on.
    if (named & mask)
        return unexpected(outputs_[*bit].name + " (bit " + std::to_string(*bit) +
                          ") is named twice in one change");
    named |= mask;
    return {};
}

Expected<BitsChange> Board::change(const OutputsChange& asked) const
{
    std::vector<Step> steps;
    std::uint64_t named = 0;
    const auto take = [&](const OutputRef& r, bool on, bool pulse, std::optional<std::int64_t> ms) {
        Expected<void> taken = takeInto(r, named);
        // Dereferenced without a check because takeInto has just resolved the same reference
        // successfully.
        if (taken)
            steps.push_back({*resolve(r), on, pulse, ms});
        return taken;
    };
    for (const OutputRef& r : asked.off)
        if (auto taken = take(r, false, false, std::nullopt); !taken)
            return unexpected(taken.error());
    for (const OutputRef& r : asked.on)
        if (auto taken = take(r, true, false, std::nullopt); !taken)
            return unexpected(taken.error());
    for (const auto& [r, ms] : asked.pulse)
        if (auto taken = take(r, true, true, ms); !taken)
            return unexpected(taken.error());

    BitsChange change;
    for (const OutputRef& r : asked.toggle) {
        if (auto taken = takeInto(r, named); !taken)
            return unexpected(taken.error());
        const Output& o = outputs_[*resolve(r)];
        // A button only ever presses: flipping it could leave it held.
        if (o.kind == OutputKind::Button)
            return unexpected(o.name + " is a button: it can be pulsed or switched on, not toggled");
        // Active level plays no part here: inverting the bit inverts the output whichever level
        // means on.
        change.toggle |= std::uint64_t{1} << o.bit;
    }
    for (const Step& step : steps) {
        const Output& o = outputs_[step.bit];
        // A button is momentary: switching it on presses it.
        const bool pulse = step.pulse || (step.on && o.kind == OutputKind::Button);
        if (pulse && !step.ms && o.kind != OutputKind::Button)
            return unexpected("a pulse of " + o.name + " needs its length in ms: only a button has its own");
        // Checked while still 64 bits wide, so the narrowing below cannot wrap.
        if (step.ms && (*step.ms < 1 || *step.ms > ConfigLimits::kPulseMs))
            return unexpected("a pulse of " + o.name + " must last from 1 to " +
                              std::to_string(ConfigLimits::kPulseMs) + " ms");
        turn(change, o, step.on);
        if (pulse)
            change.pulses.push_back({o.bit, step.ms ? static_cast<std::uint32_t>(*step.ms) : o.pulseMs});
    }
    return change;
}
