#pragma once

#include <cstdint>
#include <optional>
#include <string>

// What the chain's answers say of the latches. Fed after each transfer with the word it read
// back (the chain's word before that transfer) and the word it shifted in and latched, it
// compares the answer with what the transfer before had shifted: a change is confirmed by
// the next transfer, a repeat of the same word included. It names what a mismatch looks
// like, and a line stuck at one level while the words differ for stuckAfter comparisons in
// a row is a register that does not answer.
class Confirmer {
public:
    static constexpr const char* kNotAnswering =
        "the register does not answer: check its power and the QH' wire";

    struct State {
        std::optional<bool> confirmed;  // none: nothing compared since the value became known
        std::uint64_t differing = 0;    // the bits that differed at the last comparison
        bool answering = true;          // false: kNotAnswering
        std::string problem;            // what the last mismatch looks like; empty when confirmed
        std::uint64_t mismatches = 0;   // comparisons that differed, since the start
        // The bits outside differing came back as latched, each its own answer: false when the
        // line stayed at one level or the chain answered early, where a match is by chance.
        bool perBit = true;
        bool operator==(const State&) const = default;
    };

    explicit Confirmer(int bits, int stuckAfter = 2);

    // True when the state changed, so that a face can tell its watchers.
    bool transferred(std::uint64_t readBack, std::uint64_t shifted);
    // What the chain holds is no longer known (a replug, a failed transfer): the next
    // transfer compares nothing.
    bool forget();

    const State& state() const { return state_; }
    int bits() const { return bits_; }

private:
    std::string describe(std::uint64_t read, std::uint64_t expected) const;
    bool answersEarly(std::uint64_t read, std::uint64_t expected) const;

    int bits_;
    std::uint64_t mask_;
    int stuckAfter_;
    int stuckRun_ = 0;
    std::optional<std::uint64_t> expected_;
    State state_;
};

// Whether the answer confirmed one output's bit: all with the word, none when the answer
// matched some bits only by chance (a stuck line, a chain answering early), else each bit
// that came back as latched; unknown (none) while nothing was compared.
std::optional<bool> bitConfirmed(const Confirmer::State& readback, int bit);
