// The register service's outputs: changes read against the board, each planned so that no
// latch breaks an interlock, the dead times waited out, and the offs that pulses and
// max_on_s owe queued at their moment.
#include "service/register_service.h"

#include <bit>

namespace {

using Clock = OutputTimes::Clock;

// How early an off is looked at: a timer may fire up to this much before its moment.
constexpr auto kOffSlack = std::chrono::milliseconds(1);

std::string bitsNamedTwice(std::uint64_t bits)
{
    return "bit " + std::to_string(std::countr_zero(bits)) + " is named twice in one change";
}

}  // namespace

// A change in outputs' terms becomes raw bits and the pulses it starts; refused as Invalid
// when the board cannot read it.
std::optional<RegisterService::Result> RegisterService::resolve(RegisterChange& change,
                                                                std::vector<Pulse>& pulses) const
{
    if (!change.terms)
        return std::nullopt;
    const Expected<BitsChange> bits = board_.change(*change.terms);
    if (!bits)
        return Result{state(), bits.error(), Result::Refused::Invalid};
    if (const std::uint64_t twice = (change.set | change.clear) & (bits->set | bits->clear))
        return Result{state(), bitsNamedTwice(twice), Result::Refused::Invalid};
    change = RegisterChange::someBits(change.set | bits->set, change.clear | bits->clear);
    pulses = bits->pulses;
    return std::nullopt;
}

// The value the head of the queue asks for, as it stands now; empty when the offs it was
// queued for are no longer owed.
std::optional<std::uint64_t> RegisterService::wantedBy(const Queued& head) const
{
    if (head.source == Source::Asked || head.source == Source::Start)
        return head.change.applyTo(value_) & mask();
    const std::uint64_t off = head.source == Source::StopOffs ? times_.owed() : offsDueNow();
    if (!off || !value_)
        return std::nullopt;
    return board_.withOff(*value_, off);
}

// The latches of the head of the queue, once it gets there: the value it asks for, from the
// one latched before (the start value from an unknown register). False when there is none to
// send: an interlock refused it (answered 409's way), or nothing is left to switch off.
bool RegisterService::planHead(Queued& head)
{
    if (head.source == Source::DueOffs)
        dueOffsQueued_ = false;
    const std::optional<std::uint64_t> wanted = wantedBy(head);
    if (!wanted) {
        armOffs();
        return false;
    }
    const std::optional<std::uint64_t> from = head.source == Source::Start ? std::nullopt : value_;
    Expected<std::vector<Latch>> planned = board_.plan(from, *wanted);
    if (!planned) {
        if (head.source != Source::Asked)
            options_.log("not latched: " + planned.error());
        if (head.done)
            head.done({state(), planned.error(), Result::Refused::Interlock});
        return false;
    }
    head.latches = std::move(*planned);
    return true;
}

void RegisterService::waitFor(Clock::time_point due)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now());
    wait_.start(std::max(left, std::chrono::milliseconds(0)));
}

// After each latch: when outputs went off or came on, the pulses of the change whose outputs
// are on now, and the timer for the next off owed.
void RegisterService::latchedOne(Queued& head, std::optional<std::uint64_t> from, Clock::time_point at)
{
    times_.latched(from, *value_, at);
    std::erase_if(head.pulses, [&](const Pulse& p) {
        if (!board_.isOn(*value_, p.bit))
            return false;
        times_.pulse(p.bit, p.ms, at);
        return true;
    });
    armOffs();
}

// An off starts by about one transfer early, so that its latch, not its start, is on time.
void RegisterService::armOffs()
{
    const std::optional<Clock::time_point> due = times_.nextDue();
    if (!due || dueOffsQueued_ || stopping_ || !online_) {
        offs_.stop();
        return;
    }
    const auto left =
        std::chrono::floor<std::chrono::milliseconds>(*due - times_.transferTime() - Clock::now());
    offs_.start(std::max(left, std::chrono::milliseconds(0)));
}

// The outputs whose off is due by the time a transfer started now would latch.
std::uint64_t RegisterService::offsDueNow() const
{
    return times_.dueBy(Clock::now() + times_.transferTime() + kOffSlack);
}

// Queued behind what waits, as any change: an off never cuts a transfer under way.
void RegisterService::offsDue()
{
    if (!online_ || stopping_)
        return;
    if (!offsDueNow()) {
        armOffs();
        return;
    }
    dueOffsQueued_ = true;
    queue_.push_back({RegisterChange::someBits(0, 0), nullptr, Source::DueOffs});
    scheduleNext();
}

// An off due while a change waits out a dead time is latched in that wait, not after it: a
// pulse or a max_on_s never runs long behind another output's interlock. An off breaks no
// interlock, and what the waiting change (the head of the queue) latches next no longer brings
// the output back on.
bool RegisterService::offsAheadOf(Queued& waiting)
{
    if (waiting.source == Source::DueOffs || waiting.source == Source::StopOffs)
        return false;
    std::uint64_t off = offsDueNow();
    for (const Pulse& p : waiting.pulses)
        off &= ~(std::uint64_t{1} << p.bit);  // turned on again by the change itself
    if (!off)
        return false;
    for (std::size_t i = waiting.sent; i < waiting.latches.size(); ++i)
        waiting.latches[i].value = board_.withOff(waiting.latches[i].value, off);
    queue_.push_front({RegisterChange::someBits(0, 0), nullptr, Source::DueOffs});
    return true;
}

bool RegisterService::stopOffsQueued() const
{
    for (const Queued& q : queue_)
        if (q.source == Source::StopOffs)
            return true;
    return false;
}

// A pulse never comes back on: what is remembered has buttons and running pulses off.
std::uint64_t RegisterService::saveable(std::uint64_t value) const
{
    return board_.valueToSave(value, times_.pulsing());
}
