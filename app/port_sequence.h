#pragma once

#include "board/readback_watch.h"
#include "board/sequencer.h"
#include "driver/register_driver.h"
#include "serial/serial_error.h"

#include <memory>
#include <optional>
#include <QSocketNotifier>
#include <string>

// The outputs' rules on a port this process opened itself (--send and the outputs' options
// with no service): each change goes through the same sequencer the service latches by, so
// dead times hold across values, a button is released and a pulse or max_on_s ends before
// the program exits. A termination signal latches every off owed at once, then ends it.
class PortSequence : private Sequencer::Port {
public:
    // With a wire back, each change's latch is shifted again and the chain's answer compared.
    PortSequence(RegisterDriver& driver, const Board& board, int bits,
                 std::optional<ReadbackLine> readback = std::nullopt);
    ~PortSequence() override;

    // Applies one change: latched, or the refusal in the rules' words. A failing port is
    // thrown, as a transfer's error is.
    Expected<void> apply(RegisterChange change);
    // Whether the rules allow the change, asked before the port is touched; why not in their words.
    Expected<void> check(const RegisterChange& change) const;
    // Waits for every off owed (a button's release, a pulse's end, a max_on_s), latching each
    // at its moment.
    void finish();
    // Waits until the descriptor is readable, latching what comes due meanwhile.
    void waitReadable(int fd);
    // What the chain's answers said of the last latch; none without a wire back.
    std::optional<Confirmer::State> confirmation() const;
    std::optional<std::uint64_t> value() const { return sequencer_.value(); }

private:
    Sent latch(std::uint64_t value, std::uint64_t save, bool asked,
               Sequencer::Clock::time_point latchAt) override;
    void latched(Sequencer::Clock::duration, const std::string&, const std::string&, bool) override {}
    void settled() override {}
    void portFailed() override {}
    std::string unavailable(bool stopping) const override;

    void runUntil(const std::function<bool()>& done);
    void terminate();

    RegisterDriver& driver_;
    int bits_;
    Sequencer sequencer_;
    std::optional<ReadbackWatch> readback_;
    std::optional<SerialError> failed_;
    std::unique_ptr<QSocketNotifier> terminations_;
    bool stopping_ = false;
};
