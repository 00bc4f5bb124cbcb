/*
 * Checks that a Board translates both ways between outputs, given by name or bit number, and the
 * raw bits of the register. The first test builds boards from a bit count alone; the others run
 * one shared TOML text through boardOf, so the parser is part of their path. A latched value
 * becomes on or off through each output's active level, and a change in outputs' terms becomes set
 * and clear masks plus pulses. The tables pair an input with its exact result or refusal text, so
 * rewording a message means editing them too.
 */
#include "board/board.h"
#include "tests/board/board_fixture.h"

#include <gtest/gtest.h>

namespace {

// Without a [serve] bits key the register has 8 bits, and bits 3, 4, 6 and 7 go by their plain
// names. Bits 0 and 5 are active low, so a 0 there means on; the masks expected below rest on that
// and on Gate's 250 ms.
const char* const kRelays = R"(
[output.0]
name = "Pump"
active = "low"
[output.1]
name = "Up"
[output.2]
name = "Down"
[output.5]
name = "Gate"
kind = "button"
active = "low"
pulse_ms = 250
)";

TEST(Board, WithoutAConfigEveryBitIsAPlainSwitch)
{
    const Board board(16);
    EXPECT_FALSE(board.configured());
    ASSERT_EQ(board.bits(), 16);
    EXPECT_EQ(board.output(15).name, "Bit 15");
    EXPECT_EQ(board.output(15).kind, OutputKind::Switch);
    EXPECT_TRUE(board.isOn(0x8000, 15));
    EXPECT_EQ(*board.resolve("Bit 15"), 15);
    // At 64 bits the mask fills the whole word, a width at which shifting 1 left by the bit count
    // would be undefined. Plain outputs are active high, so the on mask equals the value.
    EXPECT_EQ(Board(64).onMask(~std::uint64_t{0}), ~std::uint64_t{0});
}

// An output is on when its bit is at its active level; with nothing latched yet, nobody knows.
TEST(Board, StatesApplyTheActiveLevel)
{
    const Board board = boardOf(kRelays);
    const std::vector<OutputState> states = board.states(0b00000010);
    ASSERT_EQ(states.size(), 8u);
    // Only bit 1 is high in the value. Up is on because it is active high; Pump and Gate are on
    // because they are active low and read 0; the other five read 0 at active high, so they are
    // off.
    const bool on[8] = {true, true, false, false, false, true, false, false};
    for (int bit = 0; bit < 8; ++bit) {
        EXPECT_EQ(states[bit].bit, bit);
        EXPECT_EQ(states[bit].on, on[bit]) << bit;
        EXPECT_EQ(board.isOn(0b00000010, bit), on[bit]) << bit;
    }
    EXPECT_EQ(states[0].name, "Pump");
    EXPECT_EQ(states[5].kind, OutputKind::Button);
    EXPECT_EQ(states[7].name, "Bit 7");
    for (const OutputState& s : board.states(std::nullopt))
        EXPECT_FALSE(s.on.has_value());
    // onMask flips the active-low bits 0 and 5 (0x21), so 0xA5 becomes 0x84, and valueOf must flip
    // them back.
    EXPECT_EQ(board.valueOf(board.onMask(0xA5)), 0xA5u);
}

TEST(Board, ReferencesResolveToBits)
{
    const Board board = boardOf(kRelays);
    struct Case {
        OutputRef reference;
        int bit;  // -1: refused with the text
        const char* error;
    };
    // Names match exactly, case included. Text counts as a bit number only in its plain form: "7"
    // is bit 7, while "05" is refused as an unknown name.
    const Case cases[] = {
        {std::string("Pump"), 0, ""},
        {std::string("Down"), 2, ""},
        {std::string("Bit 7"), 7, ""},  // an output the file does not name
        {std::string("7"), 7, ""},      // a bit number as text
        {std::int64_t{5}, 5, ""},
        {std::string("pump"), -1, "no output named \"pump\""},
        {std::string("Bit 5"), -1, "no output named \"Bit 5\""},  // it has a name of its own
        {std::string("8"), -1, "no bit 8: the register has 8 (0 to 7)"},
        {std::string("05"), -1, "no output named \"05\""},
        {std::string(""), -1, "no output named \"\""},
        {std::int64_t{8}, -1, "no bit 8: the register has 8 (0 to 7)"},
        {std::int64_t{-1}, -1, "no bit -1: the register has 8 (0 to 7)"},
    };
    for (const Case& c : cases) {
        const Expected<int> bit = board.resolve(c.reference);
        if (c.bit >= 0) {
            EXPECT_TRUE(bit && *bit == c.bit) << c.bit;
        } else {
            ASSERT_FALSE(bit) << c.error;
            EXPECT_EQ(bit.error(), c.error);
        }
    }
}

TEST(Board, ChangesInOutputsTermsBecomeRawBits)
{
    const Board board = boardOf(kRelays);
    using Pulses = std::vector<std::pair<OutputRef, std::optional<std::int64_t>>>;
    struct Case {
        const char* what;
        OutputsChange change;
        // Masks of the raw register, with the active level already applied: Pump switched on is
        // 0b1 in clear, not in set.
        std::uint64_t set, clear;
        std::vector<std::pair<int, std::uint32_t>> pulses;
    };
    // In "numbers and text", bits 2 and 7 go on as 0b10000100 and bit 1 goes off as 0b10 in clear.
    // Gate is active low at bit 5, so pressing it clears 0b100000, for its own 250 ms unless the
    // pulse asks for another length.
    const Case cases[] = {
        {"on by name", {{std::string("Up")}, {}, {}}, 0b10, 0, {}},
        {"active low: on clears", {{std::string("Pump")}, {}, {}}, 0, 0b1, {}},
        {"active low: off sets", {{}, {std::string("Pump")}, {}}, 0b1, 0, {}},
        {"numbers and text",
         {{std::int64_t{2}, std::string("7")}, {std::string("1")}, {}},
         0b10000100,
         0b10,
         {}},
        {"a button's on is its pulse", {{std::string("Gate")}, {}, {}}, 0, 0b100000, {{5, 250}}},
        {"a button's pulse, its own length",
         {{}, {}, Pulses{{std::string("Gate"), std::nullopt}}},
         0,
         0b100000,
         {{5, 250}}},
        {"a button's pulse, a length asked", {{}, {}, Pulses{{std::int64_t{5}, 40}}}, 0, 0b100000, {{5, 40}}},
        {"a switch pulsed for a time", {{}, {}, Pulses{{std::string("Pump"), 1000}}}, 0, 0b1, {{0, 1000}}},
        {"a button switched off", {{}, {std::string("Gate")}, {}}, 0b100000, 0, {}},
        {"nothing", {}, 0, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Expected<BitsChange> raw = board.change(c.change);
        ASSERT_TRUE(raw) << raw.error();
        EXPECT_EQ(raw->set, c.set);
        EXPECT_EQ(raw->clear, c.clear);
        // Must stop the test on a mismatch, since the loop indexes both lists by the expected
        // size.
        ASSERT_EQ(raw->pulses.size(), c.pulses.size());
        for (std::size_t i = 0; i < c.pulses.size(); ++i) {
            EXPECT_EQ(raw->pulses[i].bit, c.pulses[i].first);
            EXPECT_EQ(raw->pulses[i].ms, c.pulses[i].second);
        }
    }
}

TEST(Board, BadChangesAreRefused)
{
    const Board board = boardOf(kRelays);
    using Pulses = std::vector<std::pair<OutputRef, std::optional<std::int64_t>>>;
    struct Case {
        OutputsChange change;
        const char* error;
    };
    // Duplicates are found by bit, not by spelling: "0" in one list and "Pump" in another are the
    // same output. The lengths 0 and 86400001 lie just outside the allowed range at either end.
    const Case cases[] = {
        {{{std::string("Up"), std::string("Up")}, {}, {}}, "Up (bit 1) is named twice in one change"},
        {{{std::string("Up")}, {std::int64_t{1}}, {}}, "Up (bit 1) is named twice in one change"},
        {{{}, {std::string("0")}, Pulses{{std::string("Pump"), 10}}},
         "Pump (bit 0) is named twice in one change"},
        {{{std::string("Gate")}, {}, Pulses{{std::int64_t{5}, std::nullopt}}},
         "Gate (bit 5) is named twice in one change"},
        {{{std::string("Pmp")}, {}, {}}, "no output named \"Pmp\""},
        {{{}, {std::int64_t{9}}, {}}, "no bit 9: the register has 8 (0 to 7)"},
        {{{}, {}, Pulses{{std::string("Pump"), std::nullopt}}},
         "a pulse of Pump needs its length in ms: only a button has its own"},
        {{{}, {}, Pulses{{std::string("Gate"), 0}}}, "a pulse of Gate must last from 1 to 86400000 ms"},
        {{{}, {}, Pulses{{std::string("Up"), 86400001}}}, "a pulse of Up must last from 1 to 86400000 ms"},
    };
    for (const Case& c : cases) {
        const Expected<BitsChange> raw = board.change(c.change);
        ASSERT_FALSE(raw) << c.error;
        EXPECT_EQ(raw.error(), c.error);
    }
}

}  // namespace
