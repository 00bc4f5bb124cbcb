/*
 * Tests which value Board sends at start and which it saves for the next one. startValue combines
 * the remembered value, each output's power_on and the interlocks; valueToSave clears what must
 * not come back on. Both work on raw values, so the tables name outputs that are on and raw flips
 * the active-low ones.
 */
#include "board/board.h"
#include "tests/board/board_fixture.h"

#include <gtest/gtest.h>

namespace {

const char* const kPolicies = R"(
[output.0]
name = "Keep"
[output.1]
name = "Dark"
power_on = "off"
[output.2]
name = "Lit"
power_on = "on"
[output.3]
name = "Low"
active = "low"
[output.4]
name = "Gate"
kind = "button"
active = "low"
[output.5]
name = "Up"
[output.6]
name = "Down"
[interlock.motor]
outputs = ["Up", "Down"]
)";

constexpr std::uint64_t Keep = 1, Dark = 2, Lit = 4, Low = 8, Gate = 16, Up = 32, Down = 64, Bit7 = 128;
constexpr std::uint64_t kActiveLow = Low | Gate;

constexpr std::uint64_t raw(std::uint64_t on)
{
    return on ^ kActiveLow;
}

TEST(StartValue, EachOutputFollowsItsPowerOn)
{
    const Board board = boardOf(kPolicies);
    const std::string interlocked =
        "Up and Down of interlock \"motor\" were to start on together: all of its "
        "outputs start off";
    struct Case {
        const char* what;
        std::optional<std::uint64_t> remembered;  // outputs on
        bool restore;
        std::uint64_t start;  // outputs on
        std::vector<std::string> notes;
    };
    // With all remembered on, Dark stays off by its power_on and Gate because it is a button. Up
    // and Down would break the interlock, so both are dropped with a note, leaving Keep, Lit, Low
    // and bit 7, which has no section and restores. Without restore only Lit comes on.
    const Case cases[] = {
        {"nothing remembered", std::nullopt, true, Lit, {}},
        {"all remembered on", 0xFF, true, Keep | Lit | Low | Bit7, {interlocked}},
        {"some remembered on", Keep | Dark | Gate | Up, true, Keep | Lit | Up, {}},
        {"all off remembered", 0, true, Lit, {}},
        {"--no-restore", Keep | Low | Up | Bit7, false, Lit, {}},
        {"--no-restore, nothing remembered", std::nullopt, false, Lit, {}},
        {"a remembered value that breaks an interlock", Up | Down | Keep, true, Keep | Lit, {interlocked}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto remembered =
            c.remembered ? std::optional<std::uint64_t>(raw(*c.remembered)) : std::nullopt;
        const StartValue start = board.startValue(remembered, c.restore);
        // With a config there is a value to send even when nothing is remembered; a plain board
        // gives none then.
        ASSERT_TRUE(start.value);
        EXPECT_EQ(*start.value, raw(c.start));
        EXPECT_EQ(start.notes, c.notes);
        EXPECT_TRUE(board.check(*start.value));
    }
}

// Without a config, as before: the remembered value unchanged, or nothing to send.
TEST(StartValue, WithoutAConfigTheRememberedValue)
{
    const Board plain(8);
    EXPECT_EQ(plain.startValue(0xA5, true).value, 0xA5u);
    EXPECT_EQ(plain.startValue(0xA5, false).value, std::nullopt);
    EXPECT_EQ(plain.startValue(std::nullopt, true).value, std::nullopt);
    // The second argument marks outputs to save as off: 0xA5 without bit 0 is 0xA4.
    EXPECT_EQ(plain.valueToSave(0xA5, 0x01), 0xA4u);
}

// A press or a running pulse remembered as on would come back on at the next start.
TEST(StartValue, NoPulseIsSavedAsOn)
{
    const Board board = boardOf(kPolicies);
    // Gate is active low, so saving it as off sets its bit: raw 33 becomes 49.
    EXPECT_EQ(board.valueToSave(raw(Keep | Gate | Up | Low)), raw(Keep | Up | Low));
    EXPECT_EQ(board.valueToSave(raw(Keep | Gate | Up | Low), Up | Low), raw(Keep));
    EXPECT_EQ(board.valueToSave(raw(0)), raw(0));
}

}  // namespace
