#pragma once

#include "serial/expected.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Names of outputs and interlocks, and how a reference to an output (a name or a bit
// number) is found, the same for the file's interlocks and for every face's changes.

// The text as a name, else what is wrong with it: empty, over 40 characters, white space
// before or after it (" Pump " would be another output than "Pump" to every face), or a
// character a reader cannot see for what it is (a control, a bidirectional control or a
// zero-width character). The text is UTF-8, as TOML's strings are.
Expected<void> validName(std::string_view name);

// The text as an interlock's name, else what is wrong with it: it is a level of MQTT topics
// and part of Home Assistant's ids, so it follows the node name's rule (--name): only A-Z,
// a-z, 0-9, '_' and '-'.
Expected<void> validInterlockName(std::string_view name);

// The name as compared for uniqueness: "Pump" and "pump" are one name to a reader.
std::string nameKey(std::string_view name);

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
