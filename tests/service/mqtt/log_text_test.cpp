// What the log shows of text from outside: readable text as it is, anything that could end
// a quoted field, forge a line or move the terminal escaped.
#include "service/log_text.h"

#include <gtest/gtest.h>

namespace {

TEST(LogText, EscapesWhatCouldForgeALineAndKeepsReadableText)
{
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"ON", "ON"},
        {"0xA5 # ok, {\"value\": 1}", "0xA5 # ok, {\\\"value\\\": 1}"},
        {"a\\b", "a\\\\b"},
        {"7\nforged line", "7\\x0Aforged line"},
        {"\r\t\x1B[31m", "\\x0D\\x09\\x1B[31m"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"\x7F", "\\x7F"},
        {"\xFF", "\\xFF"},                             // never UTF-8
        {"\x80 stray", "\\x80 stray"},                 // a continuation alone
        {"\xC3", "\\xC3"},                             // cut at the end
        {"\xC3(", "\\xC3("},                           // cut by another character
        {"\xC0\xAF", "\\xC0\\xAF"},                    // '/' in an overlong form
        {"\xED\xA0\x80", "\\xED\\xA0\\x80"},           // a surrogate
        {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},  // beyond U+10FFFF
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"\xC2\xA0", "\xC2\xA0"},    // no-break space: printable
        {"\xC2\x85", "\\xC2\\x85"},  // NEL, a C1 control
        {"\xC2\x9B"
         "2J",
         "\\xC2\\x9B2J"},  // CSI
        {"a\xE2\x80\xA8"
         "b",
         "a\\xE2\\x80\\xA8b"},  // line separator
        {"\xE2\x80\xAE"
         "txt.exe",
         "\\xE2\\x80\\xAEtxt.exe"},  // right-to-left override
    };
    for (const auto& [text, shown] : cases)
        EXPECT_EQ(escapeForLog(text), shown) << testing::PrintToString(text);
    EXPECT_EQ(quotedForLog("say \"hi\"\n"), "\"say \\\"hi\\\"\\x0A\"");
}

TEST(LogText, ShowsAtMostTheLimitCutBetweenCharacters)
{
    EXPECT_EQ(escapeForLog(std::string(128, 'a')), std::string(128, 'a'));
    EXPECT_EQ(escapeForLog(std::string(129, 'a')), std::string(128, 'a') + "...");
    // A two-byte character that would end past the limit is left out whole.
    EXPECT_EQ(escapeForLog(std::string(127, 'a') + "\xC3\xA9"), std::string(127, 'a') + "...");
    EXPECT_EQ(escapeForLog("\n\n\n\n", 2), "\\x0A\\x0A...");
    EXPECT_EQ(escapeForLog("abc", 0), "...");
}

}  // namespace
