#include "service/log_text.h"

namespace {

// The length of the UTF-8 sequence at the start of text and its code point; length 0 when
// it is not one (a stray continuation, a cut sequence, an overlong form, a surrogate, or
// beyond U+10FFFF).
struct Decoded {
    std::size_t length;
    char32_t point;
};
Decoded decodeUtf8(std::string_view text)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80)
        return {1, lead};
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (length == 0 || lead > 0xF4 || text.size() < length)
        return {0, 0};
    char32_t point = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return {0, 0};
        point = (point << 6) | (byte(i) & 0x3F);
    }
    constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < smallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
        return {0, 0};
    return {length, point};
}

// What a terminal or a log viewer would act on rather than show: C0, DEL and C1 controls,
// the line and paragraph separators, and the bidi controls that reorder a line on screen.
bool actsOnTheLine(char32_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

void appendHex(std::string& out, unsigned char byte)
{
    constexpr char digits[] = "0123456789ABCDEF";
    out += "\\x";
    out += digits[byte >> 4];
    out += digits[byte & 0xF];
}

}  // namespace

std::string escapeForLog(std::string_view text, std::size_t limit)
{
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const Decoded d = decodeUtf8(text.substr(i));
        const std::size_t length = d.length == 0 ? 1 : d.length;
        if (i + length > limit)
            return out + "...";
        if (d.length == 0 || actsOnTheLine(d.point)) {
            for (std::size_t k = 0; k < length; ++k)
                appendHex(out, static_cast<unsigned char>(text[i + k]));
        } else if (d.point == '"' || d.point == '\\') {
            out += '\\';
            out += text[i];
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    return out;
}

std::string quotedForLog(std::string_view text, std::size_t limit)
{
    return '"' + escapeForLog(text, limit) + '"';
}
