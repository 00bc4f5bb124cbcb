#pragma once

#include "driver/register_driver.h"
#include "serial/expected.h"

#include <cstdint>

// The chain's length, found from the wire back: the shift register is cleared, one marker
// bit shifted in, and the clocks counted until it shows on the input. What the shift
// register held (read out while it was cleared) is shifted back in afterwards, and nothing
// is latched: DTR stays up through it all and at the close, so the outputs never move.
struct ChainFound {
    int bits = 0;
    std::uint64_t held = 0;  // the shift register's word before, now shifted back in
};

// On an open port whose start-up watched the input. A chain that does not answer (the line
// stuck at one level, or no marker within maxBits clocks) is the reason, for the user.
Expected<ChainFound> detectChain(SerialControl& comm, const ReadbackLine& line, int maxBits = 64);

// "2 registers (16 bits)", or the bits alone when they are not whole registers.
std::string chainText(int bits);
