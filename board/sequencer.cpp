#include "board/sequencer.h"

#include "driver/value_text.h"

#include <bit>

namespace {

using Clock = Sequencer::Clock;

// How early an off is looked at: a timer may fire up to this much before its moment.
constexpr auto kOffSlack = std::chrono::milliseconds(1);

std::string bitsNamedTwice(std::uint64_t bits)
{
    return "bit " + std::to_string(std::countr_zero(bits)) + " is named twice in one change";
}

const std::string kToggleUnknown =
    "a toggle needs the register's value, and none is known yet: switch the outputs on or off instead";

bool several(std::uint64_t bits)
{
    return std::popcount(bits) > 1;
}

}  // namespace

Sequencer::Sequencer(Board board, Port& port, std::function<void(const std::string&)> log, QObject* parent)
    : QObject(parent), board_(std::move(board)), port_(port), log_(std::move(log))
{
    if (!log_)
        log_ = [](const std::string&) {};
    for (QTimer* timer : {&wait_, &offs_}) {
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
    }
    connect(&wait_, &QTimer::timeout, this, &Sequencer::scheduleNext);
    connect(&offs_, &QTimer::timeout, this, &Sequencer::offsDue);
}

std::uint64_t Sequencer::mask() const
{
    return registerMask(board_.bits());
}

void Sequencer::goOnline(std::optional<std::uint64_t> start, Done done)
{
    online_ = true;
    value_ = start;
    if (!start) {
        if (done)
            done(Outcome());
        return;
    }
    queue_.push_front({RegisterChange::wholeValue(*start), std::move(done), Source::Start});
    scheduleNext();
}

void Sequencer::goOffline(const std::string& why)
{
    times_.forgetOffs();
    offs_.stop();
    wait_.stop();
    online_ = false;
    refuseQueued(why);
    finishStopIfIdle();
}

// A change in outputs' terms becomes raw bits and the pulses it starts; refused as Invalid
// when the board cannot read it.
Sequencer::Outcome Sequencer::resolve(RegisterChange& change, std::vector<Pulse>& pulses) const
{
    if (!change.terms)
        return {};
    const Expected<BitsChange> bits = board_.change(*change.terms);
    if (!bits)
        return refuse(bits.error(), Refused::Invalid);
    if (const std::uint64_t twice =
            (change.set | change.clear | change.toggle) & (bits->set | bits->clear | bits->toggle))
        return refuse(bitsNamedTwice(twice), Refused::Invalid);
    const RegisterChange resolved = change;
    change = RegisterChange::someBits(resolved.set | bits->set, resolved.clear | bits->clear);
    change.toggle = resolved.toggle | bits->toggle;
    change.by = resolved.by;
    change.byLog = resolved.byLog;
    pulses = bits->pulses;
    return {};
}

// A change that names outputs may switch one member of an interlock on, never two: there
// is no order to take them in. current is what the register holds as the change reaches it.
Expected<void> Sequencer::checkNamedOn(const RegisterChange& change, std::uint64_t current) const
{
    if (change.whole)
        return {};
    const std::uint64_t named = (change.set | change.clear | change.toggle) & mask();
    const std::uint64_t namedOn = board_.onMask(change.applyTo(current)) & named;
    for (const Interlock& group : board_.interlocks())
        if (several(namedOn & group.members))
            return board_.check(board_.valueOf(namedOn & group.members));
    return {};
}

Sequencer::Outcome Sequencer::check(RegisterChange change) const
{
    std::vector<Pulse> pulses;
    return check(change, pulses);
}

// What the rules refuse before anything is queued: a change the board cannot read, a whole
// value with two members of an interlock on (never rewritten by what the register holds), a
// change naming two members on, a toggle while the register's value is unknown.
Sequencer::Outcome Sequencer::check(RegisterChange& change, std::vector<Pulse>& pulses) const
{
    if (const Outcome resolved = resolve(change, pulses); !resolved)
        return resolved;
    if (change.whole)
        if (const Expected<void> allowed = board_.check(change.value & mask()); !allowed)
            return refuse(allowed.error(), Refused::Interlock);
    if (!change.toggle)
        if (const Expected<void> oneEach = checkNamedOn(change, 0); !oneEach)
            return refuse(oneEach.error(), Refused::Interlock);
    if (change.toggle && !value_ && queue_.empty())
        return refuse(kToggleUnknown, Refused::Invalid);
    return {};
}

void Sequencer::submit(RegisterChange change, Done done)
{
    std::vector<Pulse> pulses;
    if (const Outcome allowed = check(change, pulses); !allowed) {
        done(allowed);
        return;
    }
    if (stopping_ || !online_) {
        done(refuse(port_.unavailable(stopping_)));
        return;
    }
    queue_.push_back({std::move(change), std::move(done), Source::Asked, std::move(pulses)});
    scheduleNext();
}

// Started from the event loop, never from inside a caller: a submit can come from within
// another transfer's drain, or from a server that must not be entered again. While the
// queue is being run, its loop takes what was submitted.
void Sequencer::scheduleNext()
{
    if (scheduled_ || applying_ || queue_.empty())
        return;
    scheduled_ = true;
    QMetaObject::invokeMethod(this, &Sequencer::applyNext, Qt::QueuedConnection);
}

// Back to back: while changes wait, the next transfer starts at the latch before it, with no
// trip through the event loop; the answers of one go out in the next one's drain.
void Sequencer::applyNext()
{
    scheduled_ = false;
    if (applying_)
        return;
    applying_ = true;
    while (!queue_.empty() && online_)
        if (!applyOne())
            break;
    applying_ = false;
    finishStopIfIdle();  // the stop's offs may have found nothing left to switch off
}

// The value the head of the queue asks for, as it stands now; empty when the offs it was
// queued for are no longer owed.
std::optional<std::uint64_t> Sequencer::wantedBy(const Queued& head) const
{
    if (head.source == Source::Confirm)
        return queue_.empty() && value_ ? value_ : std::nullopt;  // a change behind it confirms instead
    if (head.source == Source::Asked || head.source == Source::Start)
        return head.change.applyTo(value_) & mask();
    const std::uint64_t off = head.source == Source::StopOffs ? times_.owed() : offsDueNow();
    if (!off || !value_)
        return std::nullopt;
    return board_.withOff(*value_, off);
}

// The latches of the head of the queue, once it gets there: the value it asks for, from the
// one latched before (the start value from an unknown register). False when there is none to
// send: refused, or nothing is left to switch off.
bool Sequencer::planHead(Queued& head)
{
    if (head.source == Source::DueOffs)
        dueOffsQueued_ = false;
    if (head.change.toggle && !value_) {
        if (head.done)
            head.done(refuse(kToggleUnknown, Refused::Invalid));
        return false;
    }
    if (head.change.toggle)
        if (const Expected<void> oneEach = checkNamedOn(head.change, *value_); !oneEach) {
            if (head.done)
                head.done(refuse(oneEach.error(), Refused::Interlock));
            return false;
        }
    const std::optional<std::uint64_t> wanted = wantedBy(head);
    if (!wanted) {
        armOffs();
        return false;
    }
    const std::optional<std::uint64_t> from = head.source == Source::Start ? std::nullopt : value_;
    Expected<std::vector<Latch>> planned = board_.plan(from, *wanted);
    if (!planned) {
        if (head.source != Source::Asked)
            log_("not latched: " + planned.error());
        if (head.done)
            head.done(refuse(planned.error(), Refused::Interlock));
        return false;
    }
    head.latches = std::move(*planned);
    return true;
}

void Sequencer::waitFor(Clock::time_point due)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now());
    wait_.start(std::max(left, std::chrono::milliseconds(0)));
}

// The next latch of the change at the head of the queue, in one transfer; false when it waits
// out a dead time, or the port failed in it or went away meanwhile.
bool Sequencer::applyOne()
{
    Queued next = std::move(queue_.front());
    queue_.pop_front();
    if (next.latches.empty() && !planHead(next))
        return true;  // refused, or nothing left to do
    const std::uint64_t value = next.latches[next.sent].value;
    const std::optional<std::uint64_t> from =
        next.source == Source::Start && next.sent == 0 ? std::nullopt : value_;
    auto due = times_.earliest(from, value);
    if (next.sent > 0)
        due = std::max(due, next.last + std::chrono::milliseconds(next.latches[next.sent].waitMs));
    if (Clock::now() < due) {
        queue_.push_front(std::move(next));
        if (offsAheadOf(queue_.front()))
            return true;
        waitFor(due);
        return false;
    }
    // The offs owed latch at the latest of their moments, never before: started early by the
    // last transfers' time, a quicker transfer waits for it with the word shifted in.
    Clock::time_point latchAt{};
    if (next.source == Source::DueOffs && value_)
        latchAt =
            times_.latestDue(board_.onMask(*value_) & ~board_.onMask(value)).value_or(Clock::time_point{});
    transferring_ = true;
    if (next.sent + 1 == next.latches.size())
        onWire_ = value;
    const auto began = Clock::now();
    const Port::Sent sent = port_.latch(value, saveOf(next, value), next.source == Source::Asked, latchAt);
    transferring_ = false;
    onWire_.reset();
    if (!sent) {
        if (next.done)
            next.done(refuse(sent.error().why));
        if (sent.error().portFailed)
            port_.portFailed();
        finishStopIfIdle();
        return online_;
    }
    const auto at = Clock::now();
    if (latchAt <= began)
        times_.transferred(at - began);  // one that may have waited for its moment tells nothing
    value_ = value;
    latchedOne(next, from, at);
    const bool last = next.sent + 1 == next.latches.size();
    const bool repeat = next.source == Source::Confirm;
    const std::string by = byOf(next);
    port_.latched(at - began, by, next.change.byLog.empty() ? by : next.change.byLog, last);
    if (++next.sent < next.latches.size()) {
        next.last = at;
        queue_.push_front(std::move(next));  // its answer comes after its last latch
    } else if (next.done) {
        next.done(Outcome());
    }
    port_.settled();
    if (confirming_ && last && !repeat)
        confirm();  // nothing queued behind it: else the next change's transfer confirms it
    finishStopIfIdle();
    return online_;
}

std::optional<std::uint64_t> Sequencer::nextSave() const
{
    if (!onWire_ || queue_.empty() || stopping_)
        return std::nullopt;
    const Queued& head = queue_.front();
    // A toggle is checked against the register once it gets there, and may be refused then.
    if (head.source != Source::Asked || !head.latches.empty() || head.change.toggle)
        return std::nullopt;
    const std::uint64_t wanted = head.change.applyTo(onWire_) & mask();
    const Expected<std::vector<Latch>> planned = board_.plan(onWire_, wanted);
    if (!planned || planned->size() != 1)
        return std::nullopt;
    return saveOf(head, wanted);
}

// What to keep of a value a queued change latches: the pulses running and its own count as off.
std::uint64_t Sequencer::saveOf(const Queued& q, std::uint64_t value) const
{
    std::uint64_t pulsing = times_.pulsing();
    for (const Pulse& p : q.pulses)
        pulsing |= std::uint64_t{1} << p.bit;
    return board_.valueToSave(value, pulsing);
}

// After each latch: when outputs went off or came on, the pulses of the change whose outputs
// are on now, and the timer for the next off owed.
void Sequencer::latchedOne(Queued& head, std::optional<std::uint64_t> from, Clock::time_point at)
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
void Sequencer::armOffs()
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
std::uint64_t Sequencer::offsDueNow() const
{
    return times_.dueBy(Clock::now() + times_.transferTime() + kOffSlack);
}

// Queued behind what waits, as any change: an off never cuts a transfer under way.
void Sequencer::offsDue()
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
bool Sequencer::offsAheadOf(Queued& waiting)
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

std::string Sequencer::byOf(const Queued& q)
{
    switch (q.source) {
    case Source::Start: return "the start value";
    case Source::DueOffs: return "an off owed (pulse, button or max_on_s)";
    case Source::StopOffs: return "the stop's offs";
    case Source::Confirm: return {};
    case Source::Asked: break;
    }
    return q.change.by.empty() ? std::string("a client") : q.change.by;
}

bool Sequencer::queuedFrom(Source source) const
{
    for (const Queued& q : queue_)
        if (q.source == source)
            return true;
    return false;
}

void Sequencer::refuseQueued(const std::string& why)
{
    // Answered in order; an answer may submit again. The offs a stop owes stay while the port
    // is there to take them. A change whose break went out but whose make waits is told so:
    // nothing is switched on once a stop or the port's loss has begun.
    std::deque<Queued> refused;
    refused.swap(queue_);
    wait_.stop();
    dueOffsQueued_ = false;
    for (Queued& q : refused) {
        if (q.source == Source::StopOffs && online_)
            queue_.push_back(std::move(q));
        else if (q.done)
            q.done(refuse(q.sent > 0 ? why + ": " + halfLatched(q) : why));
    }
    if (!queue_.empty())
        scheduleNext();
}

// What a change cut between its break and its make left: the outputs its make would have
// switched on, which stay off.
std::string Sequencer::halfLatched(const Queued& q) const
{
    const std::uint64_t missing =
        board_.onMask(q.latches.back().value) & ~(value_ ? board_.onMask(*value_) : 0);
    std::string names;
    for (const Output& o : board_.outputs())
        if ((missing >> o.bit) & 1)
            names += (names.empty() ? "" : ", ") + o.name;
    return "only its first latch went out, so " + (names.empty() ? std::string("nothing") : names) +
           " was not switched on";
}

void Sequencer::stop(std::function<void()> done)
{
    stopping_ = true;
    stopped_ = std::move(done);
    offs_.stop();
    refuseQueued(port_.unavailable(true));
    finishStopIfIdle();
}

// Once the transfer on the wire has latched: what waits is refused, then every off still owed (a pulse, a
// max_on_s) is latched, and only then it ends.
void Sequencer::finishStopIfIdle()
{
    if (!stopping_ || transferring_ || !stopped_)
        return;
    refuseQueued(port_.unavailable(true));
    if (!queue_.empty())
        return;  // the stop's offs, planned when they reach the head
    if (online_ && times_.owed()) {
        queue_.push_back({RegisterChange::someBits(0, 0), nullptr, Source::StopOffs});
        scheduleNext();
        return;
    }
    auto done = std::move(stopped_);
    stopped_ = nullptr;
    done();
}

void Sequencer::confirm()
{
    if (!online_ || stopping_ || !value_ || !queue_.empty() || transferring_)
        return;
    queue_.push_back({RegisterChange::wholeValue(*value_), nullptr, Source::Confirm});
    scheduleNext();
}

void Sequencer::rebind(Board board)
{
    board_ = std::move(board);
    if (!value_)
        return;
    // Outputs on now keep their time; one that gained a max_on_s starts it now.
    times_.rebind(*value_, Clock::now());
    armOffs();
    std::uint64_t off = 0;
    const std::uint64_t on = board_.onMask(*value_);
    for (const Interlock& group : board_.interlocks())
        if (several(on & group.members))
            off |= group.members;
    if (!off || !online_)
        return;
    log_("the new interlocks forbid what the register holds: " + board_.check(*value_).error() +
         "; switching them off");
    RegisterChange change = RegisterChange::wholeValue(board_.withOff(*value_, off));
    change.by = "the reload";
    queue_.push_front({std::move(change), nullptr, Source::Asked});
    scheduleNext();
}
