/*
 * Decides what may be a name and turns a reference to an output into its bit. validName applies
 * the rules on the whole text first, then walks the code points; validInterlockName adds a
 * narrower alphabet on top. Their errors are only the end of a sentence, such as "is empty", for
 * the caller to put a subject before. findOutput needs a list in which a name's position is its
 * bit number.
 */
#include "board/names.h"

#include "board/config.h"

#include <algorithm>
#include <cstdio>
#include <QString>

namespace {

// The code point at i, i moved past it; a byte that does not start one is taken alone.
char32_t nextCodePoint(std::string_view utf8, std::size_t& i)
{
    const auto lead = static_cast<unsigned char>(utf8[i++]);
    // The lead byte tells how many bytes follow, and the mask keeps its payload bits. For C3 A9,
    // more is 1 and the mask 0x1F, so 3 shifted left by 6 and joined with 0x29 gives U+00E9.
    const int more = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
    char32_t c = more == 0 ? lead : lead & (0x3F >> more);
    // A sequence cut short by the end of the text stops there instead of reading past it.
    for (int k = 0; k < more && i < utf8.size(); ++k)
        c = (c << 6) | (static_cast<unsigned char>(utf8[i++]) & 0x3F);
    return c;
}

// Unicode's White_Space property.
bool isWhiteSpace(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Marks that reorder the text around them: a name could show as another one.
bool isBidirectionalControl(char32_t c)
{
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

// Characters that show as nothing: two names that look alike would be two names.
bool isZeroWidth(char32_t c)
{
    return (c >= 0x200B && c <= 0x200D) || c == 0x2060 || c == 0xFEFF || c == 0x180E;
}

std::string codePointText(char32_t c)
{
    char text[12];
    std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(c));
    return text;
}

// White space inside a name is allowed: only the first and last code points are tested for it. The
// line and paragraph separators are the exception, refused wherever they stand.
Expected<void> checkVisible(std::string_view name)
{
    bool first = true;
    char32_t last = 0;
    for (std::size_t i = 0; i < name.size();) {
        last = nextCodePoint(name, i);
        if (first && isWhiteSpace(last))
            return unexpected("begins with white space");
        first = false;
        if (isBidirectionalControl(last))
            return unexpected("holds a bidirectional control character (" + codePointText(last) + ")");
        if (isZeroWidth(last))
            return unexpected("holds a zero-width character (" + codePointText(last) + ")");
        if (last == 0x2028 || last == 0x2029)
            return unexpected("holds a line break (" + codePointText(last) + ")");
    }
    if (isWhiteSpace(last))
        return unexpected("ends with white space");
    return {};
}

bool isNodeCharacter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

// C0, DEL, and C1 (U+0080..U+009F, two bytes in UTF-8: C2 80..C2 9F).
bool hasControlCharacter(std::string_view text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F)
            return true;
        // The 0 for a missing next byte lies outside 80..9F, so a C2 at the very end is not taken
        // for a control.
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        if (c == 0xC2 && next >= 0x80 && next <= 0x9F)
            return true;
    }
    return false;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): "é" as one code point is two
// bytes and counts as one. A combining accent counts separately.
std::size_t characterCount(std::string_view utf8)
{
    return std::count_if(utf8.begin(), utf8.end(),
                         [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
}

Expected<void> validName(std::string_view name)
{
    if (name.empty())
        return unexpected("is empty");
    if (characterCount(name) > ConfigLimits::kNameCharacters)
        return unexpected("is longer than " + std::to_string(ConfigLimits::kNameCharacters) + " characters");
    if (hasControlCharacter(name))
        return unexpected("holds a control character");
    return checkVisible(name);
}

Expected<void> validInterlockName(std::string_view name)
{
    // This has to run first: all_of is true of an empty text and would let it pass.
    if (Expected<void> valid = validName(name); !valid)
        return valid;
    if (!std::all_of(name.begin(), name.end(), isNodeCharacter))
        return unexpected(
            "may hold only the letters A-Z and a-z, the digits 0-9, '_' and '-' (it is a level of "
            "MQTT topics and part of Home Assistant's ids, as the node's name is)");
    return {};
}

std::string nameKey(std::string_view name)
{
    return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())).toCaseFolded().toStdString();
}

std::string defaultName(int bit)
{
    return "Bit " + std::to_string(bit);
}

std::optional<int> bitNumber(std::string_view text)
{
    // At most three digits keep n within 999, far from overflow. "0" passes and "07" does not;
    // whether the register has such a bit is left to findOutput.
    if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0'))
        return std::nullopt;
    int n = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n;
}

Expected<int> findOutput(const std::vector<std::string>& names, std::string_view reference)
{
    // With an output named "3" on bit 1, the reference "3" gives 1: digits are read as a number
    // only when no name matches exactly.
    const auto named = std::find(names.begin(), names.end(), reference);
    if (named != names.end())
        return static_cast<int>(named - names.begin());
    if (const auto bit = bitNumber(reference))
        return findOutput(names, static_cast<std::int64_t>(*bit));
    return unexpected("no output named \"" + std::string(reference) + "\"");
}

Expected<int> findOutput(const std::vector<std::string>& names, std::int64_t bit)
{
    if (bit < 0 || bit >= static_cast<std::int64_t>(names.size()))
        return unexpected("no bit " + std::to_string(bit) + ": the register has " +
                          std::to_string(names.size()) + " (0 to " + std::to_string(names.size() - 1) + ")");
    return static_cast<int>(bit);
}
