#pragma once

#include <optional>
#include <string_view>

// The port's modem-status inputs, one of which may carry the chain's answer back: the last
// register's QH' wired to it.
enum class ModemInput { Cts, Dsr, Dcd, Ri };

// "CTS"; and from the config's words, "cts", "dsr", "dcd", "ri".
std::string_view inputName(ModemInput input);
std::optional<ModemInput> inputFromWord(std::string_view word);
std::string_view inputWord(ModemInput input);
