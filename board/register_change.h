#pragma once

#include "board/board.h"

#include <cstdint>
#include <optional>
#include <string>

// One change of the register: the whole value, or bits set, cleared and flipped in the
// current one (unknown counts as 0), or outputs switched in their own terms. Bit i is 1 << i.
struct RegisterChange {
    static RegisterChange wholeValue(std::uint64_t value) { return {true, value, 0, 0}; }
    static RegisterChange someBits(std::uint64_t set, std::uint64_t clear) { return {false, 0, set, clear}; }
    // Outputs named or numbered, on, off, toggled or pulsed, each output's active level
    // applied (what HTTP's PATCH and MQTT's bit commands submit), beside raw bits set and
    // cleared. Read against the board when submitted: an unknown name, an output named twice
    // or a bad pulse is refused as Invalid, nothing queued.
    static RegisterChange outputs(OutputsChange terms, std::uint64_t set = 0, std::uint64_t clear = 0)
    {
        return {false, 0, set, clear, 0, std::move(terms)};
    }

    std::uint64_t applyTo(std::optional<std::uint64_t> current) const
    {
        return whole ? value : ((current.value_or(0) | set) & ~clear) ^ toggle;
    }

    bool whole;
    std::uint64_t value, set, clear;
    std::uint64_t toggle = 0;  // flipped from what the register holds when the change reaches it
    std::optional<OutputsChange> terms = std::nullopt;
    std::string by = {};     // who asked, as the state shows it: "HTTP 127.0.0.1", "the window"
    std::string byLog = {};  // the same for the log, where it may say more; empty: by
};
