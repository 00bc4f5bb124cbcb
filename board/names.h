#pragma once

#include "serial/expected.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Names of outputs and interlocks, and how a reference to an output (a name or a bit
// number) is found, the same for the file's interlocks and for every face's changes.

// What is wrong with the text as a name (empty, over 40 characters, a control character);
// empty when it is a good one. The text is UTF-8, as TOML's strings are.
std::optional<std::string> nameFault(std::string_view name);

bool hasControlCharacter(std::string_view utf8);

// What an output not in the file is called.
std::string defaultName(int bit);

// The text as a bit number: decimal digits without a sign or a leading zero.
std::optional<int> bitNumber(std::string_view text);

// Characters, not bytes: names are counted and aligned as a reader sees them.
std::size_t characterCount(std::string_view utf8);

// The bit of the output so named, else of the bit number the text spells; names first.
Expected<int> findOutput(const std::vector<std::string>& names, std::string_view reference);
Expected<int> findOutput(const std::vector<std::string>& names, std::int64_t bit);
