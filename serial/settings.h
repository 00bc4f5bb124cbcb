#pragma once

#include <chrono>
#include <string>
#include <string_view>

// Line settings in the control's "baud,parity,data,stop" form, e.g. "115200,N,8,1".
struct LineSettings {
    unsigned baud = 9600;
    char parity = 'N';  // 'N', 'E' or 'O'
    int dataBits = 8;   // 5 to 8
    int stopBits = 1;   // 1 or 2

    // Throws SerialError (invalid property value) for anything but a well-formed text
    // with a speed termios has.
    static LineSettings parse(std::string_view text);
    std::string text() const;

    // Start bit + data + parity + stop bits: one character on the line.
    int bitsPerFrame() const { return 1 + dataBits + (parity == 'N' ? 0 : 1) + stopBits; }
    std::chrono::nanoseconds bitTime() const { return std::chrono::nanoseconds(1'000'000'000LL / baud); }
    std::chrono::nanoseconds frameTime() const;

    bool operator==(const LineSettings&) const = default;
};
