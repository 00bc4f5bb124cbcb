/*
 * Turns "baud,parity,data,stop" text into LineSettings and back, and computes the time one
 * character takes. parse splits the text first, then checks the fields from left to right and
 * throws through invalid at the first bad one, so the caller gets no half-filled value.
 */
#include "serial/settings.h"

#include "serial/serial_error.h"
#include "serial/speeds.h"

#include <array>
#include <cctype>
#include <charconv>

namespace {

[[noreturn]] void invalid(std::string_view text)
{
    throw SerialError(SerialError::kInvalidPropertyValue,
                      "Invalid line settings \"" + std::string(text) +
                          "\": expected baud,parity,data,stop such as 115200,N,8,1");
}

bool parseNumber(std::string_view field, unsigned& out)
{
    if (field.empty())
        return false;
    auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), out);
    // The whole field must be digits: "96x" stops short of the end, and a number too large for
    // unsigned sets ec.
    return ec == std::errc() && end == field.data() + field.size();
}

}  // namespace

LineSettings LineSettings::parse(std::string_view text)
{
    std::array<std::string_view, 4> fields;
    std::string_view rest = text;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const auto comma = rest.find(',');
        const bool last = i + 1 == fields.size();
        // A comma must follow the first three fields but not the fourth: "9600,N,8" fails at the
        // third, "9600,N,8,1,0" at the fourth.
        if (last != (comma == std::string_view::npos))
            invalid(text);  // too few or too many fields
        fields[i] = rest.substr(0, comma);
        rest = last ? std::string_view() : rest.substr(comma + 1);
    }

    LineSettings s;
    unsigned data = 0, stop = 0;
    if (!parseNumber(fields[0], s.baud) || !speedOfBaud(s.baud))
        invalid(text);
    if (fields[1].size() != 1)
        invalid(text);
    // Lower case is accepted and stored as upper. The inner cast is needed because toupper is
    // undefined for negative char values.
    s.parity = static_cast<char>(std::toupper(static_cast<unsigned char>(fields[1][0])));
    if (s.parity != 'N' && s.parity != 'E' && s.parity != 'O')
        invalid(text);
    if (!parseNumber(fields[2], data) || data < 5 || data > 8)
        invalid(text);
    if (!parseNumber(fields[3], stop) || (stop != 1 && stop != 2))
        invalid(text);
    s.dataBits = static_cast<int>(data);
    s.stopBits = static_cast<int>(stop);
    return s;
}

std::string LineSettings::text() const
{
    return std::to_string(baud) + ',' + parity + ',' + std::to_string(dataBits) + ',' +
           std::to_string(stopBits);
}

std::chrono::nanoseconds LineSettings::frameTime() const
{
    // Multiplying before dividing keeps precision: 10 bits at 115200 baud give 86805 ns, ten
    // truncated bit times only 86800.
    return std::chrono::nanoseconds(bitsPerFrame() * 1'000'000'000LL / baud);
}
