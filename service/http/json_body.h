#pragma once

#include "serial/expected.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A JSON value with its numbers kept exact, as a request's body gave it: an integer of
// up to 64 bits as itself, any other number as written, so that a check can tell 1 from
// 1.0 and 2^64-1 from 2^64.
struct JsonNode {
    enum class Kind { Object, Array, String, Unsigned, Negative, Float, Literal };
    Kind kind = Kind::Literal;
    std::uint64_t number = 0;  // an Unsigned's value
    std::string text;          // a number or literal as written, a string's value
    std::vector<std::pair<std::string, JsonNode>> members;  // an object's, in order
    std::vector<JsonNode> items;                            // an array's
};

// Reads a body that must be one JSON text, UTF-8 without a byte order mark (RFC 8259:
// a sender adds none), nesting at most maxDepth objects and arrays, no object giving a key
// twice. Refused with the reason, for a 400, as soon as the parser sees it.
Expected<JsonNode> readJsonBody(std::string_view body, int maxDepth);
