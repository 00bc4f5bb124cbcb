/*
 * Puts register changes on a port through a Sequencer, which calls back into latch for each
 * transfer. The public calls that wait do so in runUntil, which pumps Qt's event loop until their
 * condition holds, so the sequencer's timed work goes on meanwhile. A transfer's error is kept in
 * failed_ and leaves as an exception from runUntil. A termination signal is noticed by the
 * notifier or by runUntil, and both lead to terminate.
 */
#include "app/port_sequence.h"

#include "app/termination.h"
#include "serial/log_line.h"

#include <poll.h>
#include <QCoreApplication>

PortSequence::PortSequence(RegisterDriver& driver, const Board& board, int bits,
                           std::optional<ReadbackLine> readback)
    : driver_(driver), bits_(bits),
      sequencer_(board, *this, [](const std::string& line) { logLine(LogPriority::Warning, line); })
{
    if (readback) {
        driver_.setReadback(readback);
        sequencer_.setConfirming(true);
        readback_.emplace(bits, [](const std::string& line) { logLine(LogPriority::Warning, line); });
    }
    // Between transfers a signal stops the sequencer, whose offs go out before the end; in a
    // transfer the drain stops first (the panel sees it pending) and DTR falls.
    terminations_ = std::make_unique<QSocketNotifier>(Termination::fd(), QSocketNotifier::Read);
    QObject::connect(terminations_.get(), &QSocketNotifier::activated, [this] {
        if (!sequencer_.transferring())
            terminate();
    });
    sequencer_.goOnline(std::nullopt);  // what the register holds is unknown at first
}

PortSequence::~PortSequence() = default;

void PortSequence::terminate()
{
    // Both the notifier and runUntil can get here; only the first call stops the sequencer.
    if (std::exchange(stopping_, true))
        return;
    terminations_->setEnabled(false);
    sequencer_.stop([] { Termination::actOnPending(); });
}

std::string PortSequence::unavailable(bool stopping) const
{
    return stopping ? "the program is ending" : "the port failed";
}

Sequencer::Port::Sent PortSequence::latch(std::uint64_t value, std::uint64_t, bool,
                                          Sequencer::Clock::time_point latchAt)
{
    try {
        driver_.sendValue(value, bits_, latchAt);
    } catch (const SerialError& error) {
        // Kept rather than thrown through the sequencer, which is told of the failure by the
        // return value; runUntil throws it later.
        failed_ = error;
        return notSent(error.line(), true);
    }
    if (readback_ && driver_.readWord())
        readback_->transferred(*driver_.readWord(), value);
    return {};
}

std::optional<Confirmer::State> PortSequence::confirmation() const
{
    return readback_ ? std::optional(readback_->state()) : std::nullopt;
}

void PortSequence::runUntil(const std::function<bool()>& done)
{
    while (!done() && !failed_) {
        // The notifier passes over a signal that comes during a transfer, so each round looks
        // again.
        if (Termination::pending() && !sequencer_.transferring())
            terminate();
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    // A failure wins even when done() has come true in the same round.
    if (failed_)
        throw *failed_;
}

Expected<void> PortSequence::apply(RegisterChange change)
{
    change.by = "--send";
    std::optional<Sequencer::Outcome> outcome;
    sequencer_.submit(std::move(change), [&](const Sequencer::Outcome& o) { outcome = o; });
    runUntil([&] { return outcome.has_value(); });
    if (!*outcome)
        return unexpected(outcome->error().why);
    return {};
}

Expected<void> PortSequence::check(const RegisterChange& change) const
{
    if (const Sequencer::Outcome allowed = sequencer_.check(change); !allowed)
        return unexpected(allowed.error().why);
    return {};
}

void PortSequence::finish()
{
    if (const auto due = sequencer_.times().nextDue()) {
        // Rounded up: 1.2 s is told as 2 s, while a wait of up to 1 s passes without a message.
        const auto wait = std::chrono::ceil<std::chrono::seconds>(*due - Sequencer::Clock::now());
        if (wait > std::chrono::seconds(1))
            logLine(LogPriority::Info,
                    "waiting " + std::to_string(wait.count()) +
                        " s to switch off what is owed an off (Ctrl+C switches it off now)");
    }
    runUntil([&] { return sequencer_.idle(); });
}

void PortSequence::waitReadable(int fd)
{
    QSocketNotifier input(fd, QSocketNotifier::Read);
    bool readable = false;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        readable = true;
        // Nothing here reads the input, so a notifier left on would keep firing.
        input.setEnabled(false);
    });
    // The poll with no timeout finds input that is there already, before any event is waited for.
    // It also counts a hang-up, so a closed pipe ends the wait.
    runUntil([&] {
        pollfd ready{fd, POLLIN, 0};
        return readable || ::poll(&ready, 1, 0) > 0;
    });
}
