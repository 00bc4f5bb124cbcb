#pragma once

#include "board/board.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The register as a client of its service sees it: the service's state, with the board the
// service drives (names, kinds, active levels, interlocks), which is what counts for every
// client going through it, whatever file the client itself would read.
struct ServedState {
    std::string port;
    std::optional<std::uint64_t> value;  // null before anything was latched
    bool online = false;
    int bits = 8;
    std::optional<unsigned> speed;  // the service's line speed, when it tells it
    std::uint64_t seq = 0;
    Board board = Board(8);
    // With the chain read back: whether its answer confirmed each output (by bit; none: not
    // compared yet). Empty when the service reads nothing back.
    std::vector<std::optional<bool>> confirmed = {};
};
