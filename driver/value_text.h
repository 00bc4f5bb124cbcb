#pragma once

#include "serial/expected.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A register value as people and scripts write one, the same for every face: decimal
// (165), hex 0x.. (0xA5) or binary 0b.. (0b10100101), the prefix in either case, no sign,
// no white space. Refused with the reason, for the user, when it is not one.
Expected<std::uint64_t> parseValueText(std::string_view text);

// Every bit of a register of the given width (1 to 64) set: the largest value it holds.
constexpr std::uint64_t registerMask(int bits)
{
    return bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
}

// A value as the faces show it: 0x and upper-case hex digits, as many as a register of the
// given width (1 to 64) has when bits is given (0xA5, 0x0A5 for 12), else no leading zeros.
std::string hexValueText(std::uint64_t value, int bits = 0);

// As parseValueText, and it must fit in the given bits (1 to 64).
Expected<std::uint64_t> parseRegisterValue(std::string_view text, int bits);

// What separates values where several are given at once: white space or commas.
bool separatesValues(char c);

// The values in a text of several, as separatesValues cuts it; empty pieces are dropped.
std::vector<std::string> splitValues(std::string_view text);
