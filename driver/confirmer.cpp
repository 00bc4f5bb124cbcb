/*
 * Judges whether each latched word reached the register chain by comparing it with what the next
 * transfer reads back. transferred() masks the answer, checks it against expected_, updates state_
 * and stores the new word for the next call, so a verdict lags one transfer. forget() breaks that
 * pairing, and bitConfirmed() reduces a State to one output.
 */
#include "driver/confirmer.h"

#include <bit>
#include <string>

// Shifting a 64-bit one by 64 is undefined, so full width takes all ones; 16 bits give 0xFFFF.
Confirmer::Confirmer(int bits, int stuckAfter)
    : bits_(bits), mask_(bits >= 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << bits) - 1),
      stuckAfter_(stuckAfter)
{
}

bool Confirmer::transferred(std::uint64_t readBack, std::uint64_t shifted)
{
    const State before = state_;
    readBack &= mask_;
    if (expected_) {
        const std::uint64_t expected = *expected_;
        const bool stuck = readBack == 0 || readBack == mask_;
        if (readBack == expected) {
            state_.confirmed = true;
            state_.differing = 0;
            state_.problem.clear();
            state_.perBit = true;
            stuckRun_ = 0;
        } else {
            state_.confirmed = false;
            state_.differing = readBack ^ expected;
            state_.perBit = !stuck && !answersEarly(readBack, expected);
            state_.problem = describe(readBack, expected);
            ++state_.mismatches;
            // Only consecutive stuck mismatches count: with stuckAfter 2 the first leaves
            // answering true, the second clears it, and a mismatch of another kind starts over.
            stuckRun_ = stuck ? stuckRun_ + 1 : 0;
        }
        state_.answering = stuckRun_ < stuckAfter_;
        if (!state_.answering)
            state_.problem = std::string(kNotAnswering) +
                             (readBack == 0 ? " (the line back stays deasserted)"
                                            : " (the line back stays asserted, as an open input reads)");
    }
    expected_ = shifted & mask_;
    // mismatches is part of the state, so each mismatch returns true, while a match right after a
    // match returns false.
    return !(state_ == before);
}

bool Confirmer::forget()
{
    const State before = state_;
    expected_.reset();
    stuckRun_ = 0;
    state_.confirmed.reset();
    state_.differing = 0;
    state_.answering = true;
    state_.problem.clear();
    state_.perBit = true;
    return !(state_ == before);
}

// One register fewer than the bits set: its last bits come out a register early.
bool Confirmer::answersEarly(std::uint64_t read, std::uint64_t expected) const
{
    // With 16 bits set but one register, latching 0xA53C leaves 0x3C in the chain; the next read
    // begins with 0x3C, so its top byte equals the expected low byte.
    return bits_ > 8 && (read >> 8) == (expected & (mask_ >> 8));
}

// The faults a board has each leave their own mark on the word that comes back.
std::string Confirmer::describe(std::uint64_t read, std::uint64_t expected) const
{
    // Stuck levels are tested first, since a zero read can also satisfy answersEarly(), as when
    // 0xA500 was expected.
    if (read == 0)
        return "the line back stays deasserted though the word latched had ones: check the register's "
               "power";
    if (read == mask_)
        return "the line back stays asserted: the QH' wire is cut or off its input (an open input reads "
               "asserted)";
    if (answersEarly(read, expected))
        return "the chain answers 8 bits early: it has one register fewer than the " + std::to_string(bits_) +
               " bits set (tavolin --detect-chain counts them)";
    const std::uint64_t differing = read ^ expected;
    if (std::popcount(differing) == 1) {
        const int bit = std::countr_zero(differing);
        return "bit " + std::to_string(bit) + " reads back " + ((read >> bit) & 1 ? "1" : "0") +
               ": the register did not take that bit";
    }
    return "the chain answered other bits than were latched";
}

std::optional<bool> bitConfirmed(const Confirmer::State& readback, int bit)
{
    if (!readback.confirmed || *readback.confirmed)
        return readback.confirmed;
    if (!readback.perBit || bit < 0 || bit >= 64)
        return false;
    return ((readback.differing >> bit) & 1) == 0;
}
