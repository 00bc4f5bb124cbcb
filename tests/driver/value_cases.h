#pragma once

// Register values as every face reads them (--send's arguments, its stream, MQTT's set),
// all at 8 bits: the value, or words of the reason it is refused.
#include <cstdint>
#include <optional>
#include <string>

struct ValueCase {
    std::string text;
    std::optional<std::uint64_t> value;  // empty: refused
    std::string reason;                  // in the refusal
};

inline const ValueCase kValueCases[] = {
    {"165", 165, ""},
    {"0", 0, ""},
    {"007", 7, ""},
    {"0xA5", 0xA5, ""},
    {"0XfF", 0xFF, ""},
    {"0x00ff", 0xFF, ""},
    {"0b10100101", 0xA5, ""},
    {"0B1", 1, ""},
    {"255", 255, ""},
    {"256", std::nullopt, "does not fit in 8 bits"},
    {"0x1FF", std::nullopt, "does not fit in 8 bits"},
    {"0b111111111", std::nullopt, "does not fit in 8 bits"},
    {"18446744073709551616", std::nullopt, "does not fit in 64 bits"},
    {"0x10000000000000000", std::nullopt, "does not fit in 64 bits"},
    {"-1", std::nullopt, "negative values are not register values"},
    {"-0xA5", std::nullopt, "negative values are not register values"},
    {"0x0xA5", std::nullopt, "not a value (hex 0x.., binary 0b.. or decimal, up to 64 bits)"},
    {"0b0b101", std::nullopt, "not a value"},
    {"0x", std::nullopt, "not a value"},
    {"0b", std::nullopt, "not a value"},
    {"0b102", std::nullopt, "not a value"},
    {"0xZZ", std::nullopt, "not a value"},
    {"0x+5", std::nullopt, "not a value"},
    {"+1", std::nullopt, "not a value"},
    {"1.0", std::nullopt, "not a value"},
    {"1e2", std::nullopt, "not a value"},
    {"0o17", std::nullopt, "not a value"},
    {"abc", std::nullopt, "not a value"},
    {"", std::nullopt, "not a value"},
};
