#pragma once

#include "board/board.h"

#include <string>

// What --check-config prints: the board, then one line per bit saying what its output is,
// then one per interlock, each ending in a newline.
std::string describeBoard(const Board& board);
