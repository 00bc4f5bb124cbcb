/*
 * Keeps two records per bit, the moment it last went off and the off it still owes. earliest is
 * asked before a latch and latched is told after it, so the stamps of one change hold back the
 * next. A bit owes at most one off, and owe merges a second into it. The board is held by
 * reference: it must outlive this object, and rebind is called once its contents have changed.
 */
#include "board/output_times.h"

#include <algorithm>

namespace {

bool has(std::uint64_t bits, int bit)
{
    return (bits >> bit) & 1;
}

}  // namespace

OutputTimes::OutputTimes(const Board& board)
    : board_(board), lastOff_(static_cast<std::size_t>(board.bits())),
      offs_(static_cast<std::size_t>(board.bits()))
{
}

OutputTimes::Clock::time_point OutputTimes::earliest(std::optional<std::uint64_t> from,
                                                     std::uint64_t to) const
{
    const std::uint64_t coming = board_.onMask(to) & ~(from ? board_.onMask(*from) : 0);
    Clock::time_point at{};
    for (const Interlock& group : board_.interlocks()) {
        if (!(coming & group.members))
            continue;
        for (int other : group.bits)
            if (!has(coming, other) && lastOff_[other])
                at = std::max(at, *lastOff_[other] + std::chrono::milliseconds(group.deadTimeMs));
    }
    return at;
}

void OutputTimes::latched(std::optional<std::uint64_t> from, std::uint64_t to, Clock::time_point t)
{
    // An unknown register counts as all on, so each output that is off now gets a stamp and later
    // changes wait out its dead time.
    const std::uint64_t was = from ? board_.onMask(*from) : ~std::uint64_t{0};
    const std::uint64_t now = board_.onMask(to);
    for (const Output& o : board_.outputs()) {
        const bool on = has(now, o.bit);
        if (!on) {
            if (has(was, o.bit))
                lastOff_[o.bit] = t;
            offs_[o.bit].reset();
            continue;
        }
        if (from && has(was, o.bit))
            continue;  // stays on: its time runs on
        // Where both times apply, owe keeps the sooner: 5 s and a pulse of 500 ms leave one off,
        // at 500 ms.
        if (o.maxOnS)
            owe(o.bit, t + std::chrono::seconds(*o.maxOnS), false);
        if (o.kind == OutputKind::Button)
            owe(o.bit, t + std::chrono::milliseconds(o.pulseMs), true);
    }
}

void OutputTimes::pulse(int bit, std::uint32_t ms, Clock::time_point t)
{
    // A new pulse replaces the one before; a max_on_s sooner than its end still holds.
    if (offs_[bit] && offs_[bit]->pulse)
        offs_[bit].reset();
    owe(bit, t + std::chrono::milliseconds(ms), true);
}

// The earlier moment wins, but the pulse mark stays either way: an off at 5 s joined by a pulse's
// end at 8 s is due at 5 s and still counts in pulsing.
void OutputTimes::owe(int bit, Clock::time_point due, bool pulse)
{
    std::optional<Off>& off = offs_[bit];
    if (!off)
        off = Off{due, pulse};
    else
        off = Off{std::min(off->due, due), off->pulse || pulse};
}

std::uint64_t OutputTimes::dueBy(Clock::time_point t) const
{
    std::uint64_t due = 0;
    for (std::size_t bit = 0; bit < offs_.size(); ++bit)
        if (offs_[bit] && offs_[bit]->due <= t)
            due |= std::uint64_t{1} << bit;
    return due;
}

std::uint64_t OutputTimes::owed() const
{
    return dueBy(Clock::time_point::max());
}

std::uint64_t OutputTimes::pulsing() const
{
    std::uint64_t bits = 0;
    for (std::size_t bit = 0; bit < offs_.size(); ++bit)
        if (offs_[bit] && offs_[bit]->pulse)
            bits |= std::uint64_t{1} << bit;
    return bits;
}

std::optional<OutputTimes::Clock::time_point> OutputTimes::nextDue() const
{
    std::optional<Clock::time_point> next;
    for (const std::optional<Off>& off : offs_)
        if (off && (!next || off->due < *next))
            next = off->due;
    return next;
}

std::optional<OutputTimes::Clock::time_point> OutputTimes::latestDue(std::uint64_t bits) const
{
    std::optional<Clock::time_point> latest;
    for (std::size_t bit = 0; bit < offs_.size(); ++bit)
        if (((bits >> bit) & 1) && offs_[bit] && (!latest || offs_[bit]->due > *latest))
            latest = offs_[bit]->due;
    return latest;
}

std::optional<std::int64_t> OutputTimes::offInMs(int bit, Clock::time_point now) const
{
    if (!offs_.at(bit))
        return std::nullopt;
    // Rounded up, so 0.2 ms left shows as 1, not as already due; an overdue off shows 0, never a
    // negative time.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(offs_[bit]->due - now).count();
    return std::max<std::int64_t>(left, 0);
}

// An off already owed keeps its moment even if max_on_s now has another value, and a pulse
// survives the loss of max_on_s.
void OutputTimes::rebind(std::uint64_t value, Clock::time_point now)
{
    for (const Output& o : board_.outputs()) {
        std::optional<Off>& off = offs_[o.bit];
        if (!board_.isOn(value, o.bit))
            off.reset();
        else if (!o.maxOnS && off && !off->pulse)
            off.reset();
        else if (o.maxOnS && !off)
            owe(o.bit, now + std::chrono::seconds(*o.maxOnS), false);
    }
}

void OutputTimes::forgetOffs()
{
    std::fill(offs_.begin(), offs_.end(), std::nullopt);
}

void OutputTimes::transferred(Clock::duration took)
{
    transfers_[transfersSeen_++ % transfers_.size()] = took;
}

OutputTimes::Clock::duration OutputTimes::transferTime() const
{
    const std::size_t n = std::min(transfersSeen_, transfers_.size());
    if (n == 0)
        return {};
    // nth_element reorders, so it gets a copy, and only the n slots filled so far: the zeros in
    // the others would pull the median down. Seven times take index 3.
    auto recent = transfers_;
    const std::size_t middle = (n - 1) / 2;  // of two, the shorter
    std::nth_element(recent.begin(), recent.begin() + middle, recent.begin() + n);
    return recent[middle];
}
