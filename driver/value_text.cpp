/*
 * Turns text into register values and back. parseRegisterValue() adds a width check to
 * parseValueText(), and both return a failure as a reason; splitValues() only cuts a list into
 * words and leaves parsing them to the caller.
 */
#include "driver/value_text.h"

#include <charconv>
#include <cstdio>

namespace {

constexpr const char* kNotAValue = "not a value (hex 0x.., binary 0b.. or decimal, up to 64 bits)";

bool hasPrefix(std::string_view text, char letter)
{
    return text.size() >= 2 && text[0] == '0' && (text[1] == letter || text[1] == letter - 'a' + 'A');
}

}  // namespace

Expected<std::uint64_t> parseValueText(std::string_view text)
{
    // A sign is never part of a value; a minus before a number gets its own reason.
    if (text.size() > 1 && text[0] == '-') {
        // The rest is parsed only to pick the reason: "-5" and an overflowing
        // "-99999999999999999999" are refused as negative, while "-abc" falls through to the
        // general refusal.
        const auto magnitude = parseValueText(text.substr(1));
        if (magnitude || magnitude.error() != kNotAValue)
            return unexpected("negative values are not register values");
    }
    int base = 10;
    if (hasPrefix(text, 'x'))
        base = 16, text.remove_prefix(2);
    else if (hasPrefix(text, 'b'))
        base = 2, text.remove_prefix(2);
    // from_chars takes no prefix or sign itself, so "0x0xA5" and "0x+5" stop at their second one.
    std::uint64_t value = 0;
    const char* last = text.data() + text.size();
    const auto [end, error] = std::from_chars(text.data(), last, value, base);
    // On overflow from_chars still consumes all the digits, so end falls short of last only when
    // other characters follow them.
    if (error == std::errc::result_out_of_range && end == last)
        return unexpected("does not fit in 64 bits");
    if (text.empty() || error != std::errc() || end != last)
        return unexpected(kNotAValue);
    return value;
}

Expected<std::uint64_t> parseRegisterValue(std::string_view text, int bits)
{
    auto value = parseValueText(text);
    // The width is tested first because shifting by 64 is undefined; 0x1FF for 8 bits leaves 1 and
    // is refused.
    if (value && bits < 64 && *value >> bits != 0)
        return unexpected("does not fit in " + std::to_string(bits) + " bits");
    return value;
}

bool separatesValues(char c)
{
    return c == ',' || c == ' ' || (c >= '\t' && c <= '\r');
}

std::vector<std::string> splitValues(std::string_view text)
{
    std::vector<std::string> values;
    std::string word;
    for (const char c : text) {
        if (!separatesValues(c)) {
            word += c;
            continue;
        }
        if (!word.empty())
            values.push_back(std::move(word));
        // A moved-from string has unspecified content, so it is emptied before reuse.
        word.clear();
    }
    if (!word.empty())
        values.push_back(std::move(word));
    return values;
}

std::string hexValueText(std::uint64_t value, int bits)
{
    char text[24];
    // 12 bits give (12 + 3) / 4 = 3 digits; 0 bits give width 0, hence no padding.
    std::snprintf(text, sizeof text, "0x%0*llX", (bits + 3) / 4, static_cast<unsigned long long>(value));
    return text;
}
