#pragma once

#include "board/board.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

// The times that outputs keep between latches: when each last went off, for the dead time
// of its interlocks across separate changes, and the offs the service owes (a pulse's end,
// a max_on_s), each due at its own moment.
class OutputTimes {
public:
    using Clock = std::chrono::steady_clock;

    explicit OutputTimes(const Board& board);

    // The earliest moment a latch from `from` to `to` may go out: every output it turns on
    // waits out each of its groups' dead_time_ms since another member last went off. From an
    // unknown register (empty), every output on in `to` counts as coming on.
    Clock::time_point earliest(std::optional<std::uint64_t> from, std::uint64_t to) const;

    // A latch went out at t. Outputs that went off (or may have been on, from an unknown
    // register) are stamped and owe nothing; those that came on get their max_on_s, a button
    // its pulse_ms.
    void latched(std::optional<std::uint64_t> from, std::uint64_t to, Clock::time_point t);
    // A pulse that came on at t, off ms later; a max_on_s due sooner stays.
    void pulse(int bit, std::uint32_t ms, Clock::time_point t);

    std::uint64_t dueBy(Clock::time_point t) const;  // the outputs whose off is due by then
    std::uint64_t owed() const;                      // every output with an off to come
    std::uint64_t pulsing() const;                   // those whose off ends a pulse
    std::optional<Clock::time_point> nextDue() const;
    // The latest moment among the offs due of these outputs; none when none of them owes one.
    std::optional<Clock::time_point> latestDue(std::uint64_t bits) const;
    std::optional<std::int64_t> offInMs(int bit, Clock::time_point now) const;
    // The board changed under the same value: an output on that gained a max_on_s owes its
    // off from now, one that lost it owes none.
    void rebind(std::uint64_t value, Clock::time_point now);
    // The register's power may have gone with the port: the offs owed are void, the stamps stay.
    void forgetOffs();

    // How long a transfer takes: the median of the last few, so that one held up by the
    // machine does not start the next off that much early.
    void transferred(Clock::duration took);
    Clock::duration transferTime() const;

private:
    struct Off {
        Clock::time_point due;
        bool pulse;
    };
    void owe(int bit, Clock::time_point due, bool pulse);

    const Board& board_;
    std::vector<std::optional<Clock::time_point>> lastOff_;
    std::vector<std::optional<Off>> offs_;
    std::array<Clock::duration, 7> transfers_{};
    std::size_t transfersSeen_ = 0;
};
