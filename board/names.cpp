#include "board/names.h"

#include "board/config.h"

#include <algorithm>

// C0, DEL, and C1 (U+0080..U+009F, two bytes in UTF-8: C2 80..C2 9F).
bool hasControlCharacter(std::string_view text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F)
            return true;
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        if (c == 0xC2 && next >= 0x80 && next <= 0x9F)
            return true;
    }
    return false;
}

std::size_t characterCount(std::string_view utf8)
{
    return std::count_if(utf8.begin(), utf8.end(),
                         [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
}

std::optional<std::string> nameFault(std::string_view name)
{
    if (name.empty())
        return "is empty";
    if (characterCount(name) > ConfigLimits::kNameCharacters)
        return "is longer than " + std::to_string(ConfigLimits::kNameCharacters) + " characters";
    if (hasControlCharacter(name))
        return "holds a control character";
    return std::nullopt;
}

std::string defaultName(int bit)
{
    return "Bit " + std::to_string(bit);
}

std::optional<int> bitNumber(std::string_view text)
{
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
