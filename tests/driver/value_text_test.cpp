// The one reader of register values, directly: the shared table, then what only widths
// other than 8 show.
#include "driver/value_text.h"
#include "tests/driver/value_cases.h"

#include <gtest/gtest.h>
#include <tuple>

namespace {

// Each row is read at 8 bits. A refusal needs only to contain the row's reason, so "not a value"
// also matches the longer message that the "0x0xA5" row spells out.
TEST(ValueText, TheTableEveryFaceReads)
{
    for (const ValueCase& c : kValueCases) {
        SCOPED_TRACE('"' + c.text + '"');
        const auto value = parseRegisterValue(c.text, 8);
        if (c.value) {
            ASSERT_TRUE(value) << value.error();
            EXPECT_EQ(*value, *c.value);
        } else {
            ASSERT_FALSE(value) << *value;
            EXPECT_NE(value.error().find(c.reason), std::string::npos) << value.error();
        }
    }
}

// Checks both sides of the limit: 0x7FFFFFFFFFFFFFFF just fits 63 bits, and one more needs the
// 64th.
TEST(ValueText, RangeFollowsTheWidth)
{
    struct Case {
        std::string text;
        int bits;
        std::optional<std::uint64_t> value;
    };
    const Case cases[] = {
        {"1", 1, 1},
        {"2", 1, std::nullopt},
        {"0xFFFF", 16, 0xFFFF},
        {"0x10000", 16, std::nullopt},
        {"0x7FFFFFFFFFFFFFFF", 63, 0x7FFFFFFFFFFFFFFF},
        {"0x8000000000000000", 63, std::nullopt},
        {"0xFFFFFFFFFFFFFFFF", 64, ~std::uint64_t{0}},
        {"18446744073709551615", 64, ~std::uint64_t{0}},
        {"0b" + std::string(64, '1'), 64, ~std::uint64_t{0}},
        {"18446744073709551616", 64, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto value = parseRegisterValue(c.text, c.bits);
        // A refusal becomes an empty optional, so both outcomes compare in one line.
        EXPECT_EQ(value ? std::optional(*value) : std::nullopt, c.value) << c.text << " in " << c.bits;
        // The exact message is checked only where the text is a sound value that is too wide for
        // the register: "2" parses without a width, then fails in 1 bit.
        if (!value && c.bits < 64 && parseValueText(c.text)) {
            EXPECT_EQ(value.error(), "does not fit in " + std::to_string(c.bits) + " bits");
        }
    }
}

// Runs of separators give no empty words. Words are not checked here, so "0x0xA5" comes through
// whole for the parser to refuse.
TEST(ValueText, SeveralAtOnceAreCutAtWhiteSpaceAndCommas)
{
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"1,2", {"1", "2"}},    {" 0xA5\t0b1,,\r\n7 ", {"0xA5", "0b1", "7"}}, {"", {}}, {", ,", {}},
        {"0x0xA5", {"0x0xA5"}},
    };
    for (const auto& [text, words] : cases)
        EXPECT_EQ(splitValues(text), words) << '"' << text << '"';
}

// Shown in hex as wide as the register, or as short as the value without a width; what is
// shown reads back as the same value.
TEST(ValueText, ShownInHexAsWideAsTheRegister)
{
    // One digit per four bits, rounded up: 12 bits take three digits, 1 bit takes one. Width 0
    // means no padding, yet zero still shows a digit.
    const std::tuple<std::uint64_t, int, const char*> cases[] = {
        {0xA5, 8, "0xA5"},
        {0x5, 8, "0x05"},
        {0xA5, 12, "0x0A5"},
        {0x1, 1, "0x1"},
        {~std::uint64_t{0}, 64, "0xFFFFFFFFFFFFFFFF"},
        {0x3, 0, "0x3"},
        {0, 0, "0x0"},
    };
    for (const auto& [value, bits, shown] : cases) {
        EXPECT_EQ(hexValueText(value, bits), shown) << bits;
        const Expected<std::uint64_t> read = parseValueText(shown);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(*read, value) << shown;
    }
}

}  // namespace
