#pragma once

#include "board/board.h"
#include "board/output_times.h"
#include "board/register_change.h"
#include "serial/expected.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <QObject>
#include <QTimer>
#include <string>
#include <vector>

// The one way a change reaches the register, whichever face asked for it: the service's
// clients, the window and --send on a port of their own all submit here.
//
// Changes are applied one at a time in the order they were submitted, each latch in one
// transfer, never one inside another's: a change submitted while a transfer runs (its drain
// pumps the event loop) is queued and started after that latch. The outputs' rules hold
// across changes: a whole value with two members of one interlock on is refused whatever
// the register holds; a change that names some outputs and turns one member on switches the
// others off first and waits the group's dead time (also since a member went off in an
// earlier change) before the member comes on; a button's press, a pulse and max_on_s owe an
// off, queued at its moment; a stop latches every off still owed before it ends, and never
// switches anything on: a change cut between its break and its make is told what latched.
class Sequencer : public QObject {
    Q_OBJECT
public:
    using Clock = OutputTimes::Clock;
    // Why a change did not latch: the port or the face unavailable, a change the board cannot
    // read (unknown name, output twice, bad pulse), or one that would break an interlock.
    enum class Refused { Unavailable, Invalid, Interlock };
    struct Refusal {
        std::string why;
        Refused kind = Refused::Unavailable;
    };
    static Unexpected<Refusal> refuse(std::string why, Refused kind = Refused::Unavailable)
    {
        return {{std::move(why), kind}};
    }
    // Latched, or refused: nothing latched, or for a change cut by a stop or the port's loss
    // between its break and its make, only the break (its why says so).
    using Outcome = Expected<void, Refusal>;
    using Done = std::function<void(const Outcome&)>;

    // Where the latches go: the port of the face that owns it.
    class Port {
    public:
        virtual ~Port() = default;
        struct NotSent {
            std::string why;
            bool portFailed = false;  // the port failed in the transfer: it is offline now
        };
        using Sent = Expected<void, NotSent>;  // latched, or nothing latched and why
        static Unexpected<NotSent> notSent(std::string why, bool portFailed = false)
        {
            return {{std::move(why), portFailed}};
        }
        // One transfer of value. save is what the face keeps of it (buttons and running
        // pulses off); asked is false for a start value and the offs owed, which must latch
        // even where saving fails. The latch itself not before latchAt: offs owed start about a
        // transfer early, and a transfer quicker than the last waits for their moment.
        virtual Sent latch(std::uint64_t value, std::uint64_t save, bool asked,
                           Clock::time_point latchAt) = 0;
        // After each latch, its times stamped, before the change it belongs to is answered:
        // by is who asked for it (byLog as the log says it), last whether the change is
        // complete with it. A confirmation's repeat has by empty: nothing changed.
        virtual void latched(Clock::duration took, const std::string& by, const std::string& byLog,
                             bool last) = 0;
        // After the latch's answer, before the next transfer may start.
        virtual void settled() = 0;
        // The port failed in the last latch (its change is answered): the face takes it offline.
        virtual void portFailed() = 0;
        // Why nothing can be latched now, in the face's words: it is stopping, or offline.
        virtual std::string unavailable(bool stopping) const = 0;
    };

    Sequencer(Board board, Port& port, std::function<void(const std::string&)> log,
              QObject* parent = nullptr);

    const Board& board() const { return board_; }
    const OutputTimes& times() const { return times_; }
    std::optional<std::uint64_t> value() const { return value_; }
    bool online() const { return online_; }
    bool stopping() const { return stopping_; }
    bool transferring() const { return transferring_; }
    // Nothing queued, on the wire, or owed: a face of its own may end.
    bool idle() const { return queue_.empty() && !transferring_ && !times_.owed(); }
    // Another change waits to go out right after the latch being answered.
    bool transferFollows() const { return applying_ && online_ && !queue_.empty(); }
    // While a change's last latch is on the wire: what the face would keep of the change queued
    // next, when that is a face's change that latches in one transfer from the value on the
    // wire. Its save may go ahead then; what differs at its own latch is saved again there.
    std::optional<std::uint64_t> nextSave() const;

    // The port is open: what the register holds is unknown; start (when given) goes out first,
    // planned from the unknown, and done is called after its latch.
    void goOnline(std::optional<std::uint64_t> start, Done done = nullptr);
    // The port is gone: what waits is refused with why, the offs owed are void (the
    // register's power may have gone with it), and the value stays as it was last latched.
    void goOffline(const std::string& why);
    // What the register is taken to hold without a latch: a remembered value shown offline.
    void assume(std::optional<std::uint64_t> value) { value_ = value; }

    // Queues a change, or answers at once when it cannot be applied.
    void submit(RegisterChange change, Done done);
    // What submit would refuse at once by the rules alone (not for being offline or stopping):
    // a face may ask before it opens its port.
    Outcome check(RegisterChange change) const;
    // Refuses what is queued, lets the transfer on the wire end, latches every off owed, then
    // calls done.
    void stop(std::function<void()> done);
    // Shifts what the register holds in again, once nothing else waits: the outputs do not
    // move (the storage register loads the word it holds), and the chain's answer to it
    // confirms the latch before. Dropped when a change comes first, which confirms it as well.
    void confirm();
    // With the chain read back: every change's latch is followed by that repeat, once nothing
    // else waits, on every face alike.
    void setConfirming(bool confirming) { confirming_ = confirming; }
    // A new board of the same width: names, interlocks, pulses and max_on_s change at once.
    // An output now breaking an interlock is switched off, with its group's other members.
    void rebind(Board board);

    // What to keep of a latched value: buttons and running pulses count as off.
    std::uint64_t saveable(std::uint64_t value) const { return board_.valueToSave(value, times_.pulsing()); }

private:
    // Where a queued change comes from: a face, the start value, or the offs owed (those due,
    // or at a stop every one).
    enum class Source { Asked, Start, DueOffs, StopOffs, Confirm };
    struct Queued {
        RegisterChange change;
        Done done;
        Source source = Source::Asked;
        std::vector<Pulse> pulses = {};   // to start as their outputs come on
        std::vector<Latch> latches = {};  // planned once at the head of the queue
        std::size_t sent = 0;             // of the latches
        Clock::time_point last = {};      // the latest latch sent
    };

    Outcome resolve(RegisterChange& change, std::vector<Pulse>& pulses) const;
    Outcome check(RegisterChange& change, std::vector<Pulse>& pulses) const;
    Expected<void> checkNamedOn(const RegisterChange& change, std::uint64_t current) const;
    void scheduleNext();
    void applyNext();
    bool applyOne();
    bool planHead(Queued& head);
    std::uint64_t saveOf(const Queued& q, std::uint64_t value) const;
    std::optional<std::uint64_t> wantedBy(const Queued& head) const;
    void waitFor(Clock::time_point due);
    void latchedOne(Queued& head, std::optional<std::uint64_t> from, Clock::time_point at);
    void armOffs();
    void offsDue();
    std::uint64_t offsDueNow() const;
    bool offsAheadOf(Queued& waiting);
    bool queuedFrom(Source source) const;
    static std::string byOf(const Queued& q);
    std::string halfLatched(const Queued& q) const;
    void refuseQueued(const std::string& why);
    void finishStopIfIdle();
    std::uint64_t mask() const;

    Board board_;
    OutputTimes times_{board_};
    Port& port_;
    std::function<void(const std::string&)> log_;
    std::deque<Queued> queue_;
    std::optional<std::uint64_t> value_;
    QTimer wait_;                 // the head of the queue waits out a dead time
    QTimer offs_;                 // the next off owed
    bool dueOffsQueued_ = false;  // the offs due wait in the queue: no timer until they ran
    bool online_ = false;
    bool transferring_ = false;
    std::optional<std::uint64_t> onWire_;  // a change's last latch, while on the wire
    bool scheduled_ = false;
    bool applying_ = false;  // the loop that runs the queue's transfers back to back
    bool stopping_ = false;
    bool confirming_ = false;
    std::function<void()> stopped_;
};
