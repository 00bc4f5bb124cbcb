#pragma once

#include "board/config.h"
#include "driver/confirmer.h"
#include "driver/register_driver.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// A face's side of the chain's answers: a confirmer fed after each transfer, a log
// line each time what it says changes, and its state for the faces to show. What the
// register holds is forgotten while the port is away: a board powered off meanwhile holds
// nothing of what was latched.
class ReadbackWatch {
public:
    using Log = std::function<void(const std::string&)>;
    ReadbackWatch(int bits, Log log);

    void transferred(std::uint64_t readBack, std::uint64_t latched);
    void online(bool online);
    // As the faces show it: confirmed only once the word latched last was compared itself. The
    // latch of a new word is answered before its repeat: what its own transfer read confirmed
    // the word before it, not this one. A mismatch stays shown until a comparison succeeds.
    Confirmer::State state() const;

private:
    Confirmer confirmer_;
    Log log_;
    std::string told_;                       // the problem last logged, so that each is said once
    std::optional<std::uint64_t> latched_;   // the word the last transfer shifted in
    std::optional<std::uint64_t> compared_;  // the word its answer was compared with
};

// The wire back a config file names; none without a file or its [readback].
std::optional<ReadbackLine> readbackLineOf(const std::optional<BoardConfig>& config);
