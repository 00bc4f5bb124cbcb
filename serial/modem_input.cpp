/*
 * One table pairs each input with its config word and display name, and the lookups scan it in
 * both directions, so they cannot disagree.
 */
#include "serial/modem_input.h"

namespace {

struct Entry {
    ModemInput input;
    std::string_view word, name;
};
constexpr Entry kInputs[] = {{ModemInput::Cts, "cts", "CTS"},
                             {ModemInput::Dsr, "dsr", "DSR"},
                             {ModemInput::Dcd, "dcd", "DCD"},
                             {ModemInput::Ri, "ri", "RI"}};

}  // namespace

std::string_view inputName(ModemInput input)
{
    for (const Entry& e : kInputs)
        if (e.input == input)
            return e.name;
    // Reached by a value with no row in the table, which then passes for CTS.
    return "CTS";
}

std::string_view inputWord(ModemInput input)
{
    for (const Entry& e : kInputs)
        if (e.input == input)
            return e.word;
    return "cts";
}

std::optional<ModemInput> inputFromWord(std::string_view word)
{
    // The match is exact: "CTS" or an empty word gives nullopt.
    for (const Entry& e : kInputs)
        if (e.word == word)
            return e.input;
    return std::nullopt;
}
