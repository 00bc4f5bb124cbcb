/*
 * Checks how parseConfig turns the [readback] table into an optional setting, and that a malformed
 * one is refused with the file, line and column in front of the message.
 */
#include "board/config_file.h"

#include <gtest/gtest.h>

TEST(ReadbackConfig, TheWireBackIsReadWithItsLevel)
{
    const Expected<BoardConfig> none = parseConfig("name = \"A\"\n", "board.toml");
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(none->readback);  // off when absent

    const Expected<BoardConfig> low =
        parseConfig("[readback]\nline = \"dsr\"\nactive = \"low\"\n", "board.toml");
    ASSERT_TRUE(low) << low.error();
    ASSERT_TRUE(low->readback);
    EXPECT_EQ(low->readback->line, ModemInput::Dsr);
    EXPECT_EQ(low->readback->active, ActiveLevel::Low);
    EXPECT_EQ(low->readback->place.line, 2);

    // With active left out the level is High.
    const Expected<BoardConfig> cts = parseConfig("[readback]\nline = \"cts\"\n", "board.toml");
    ASSERT_TRUE(cts) << cts.error();
    EXPECT_EQ(cts->readback->active, ActiveLevel::High);
}

TEST(ReadbackConfig, AWrongSectionIsRefusedAtItsPlace)
{
    // The column points at what is wrong: a bad value at its opening quote (2:8), an unknown key
    // at its first character (3:1), a missing key at the section header (1:1).
    const struct {
        const char* toml;
        const char* error;
    } cases[] = {
        {"[readback]\nline = \"rts\"\n", "board.toml:2:8: line \"rts\" is not one of cts, dsr, dcd, ri"},
        {"[readback]\nactive = \"low\"\n",
         "board.toml:1:1: [readback] needs line: the input QH' is wired to (cts, dsr, dcd or ri)"},
        {"[readback]\nline = \"cts\"\npin = 8\n",
         "board.toml:3:1: unknown key \"pin\" in [readback] (known: line, active)"},
        {"readback = \"cts\"\n", "board.toml:1:12: readback must be a table, not a string"},
    };
    for (const auto& c : cases) {
        const Expected<BoardConfig> read = parseConfig(c.toml, "board.toml");
        ASSERT_FALSE(read) << c.toml;
        EXPECT_EQ(read.error(), c.error);
    }
}
