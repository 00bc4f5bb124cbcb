#pragma once

#include "board/config.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <toml++/toml.h>

// The config reader's typed access to toml++'s nodes. Each check that fails throws a
// ConfigFault naming the place, which the reader turns into its one error: the tables are
// deep, and a returned error at every field would bury what is read.

struct ConfigFault {
    ConfigPlace place;
    std::string what;
};

ConfigPlace placeOf(const toml::source_region& region);
[[noreturn]] void fault(const toml::source_region& region, std::string what);

// The table's entries in the order the file has them (toml++ keeps keys sorted), so that
// of two faults the first in the file is the one reported.
std::vector<std::pair<const toml::key*, const toml::node*>> inFileOrder(const toml::table& table);

// Fails at the first key that is not among the known ones; where is "[output.0]" or similar.
void refuseUnknownKeys(const toml::table& table, std::initializer_list<std::string_view> known,
                       std::string_view where);

const toml::table& tableAt(const toml::node& node, std::string_view what);
std::string stringAt(const toml::node& node, std::string_view key);
std::int64_t integerAt(const toml::node& node, std::string_view key, std::int64_t low, std::int64_t high,
                       std::string_view unit = {});
bool booleanAt(const toml::node& node, std::string_view key);
const toml::array& arrayAt(const toml::node& node, std::string_view key);

// One of the words, as text; the fault lists them all.
template <class E>
E choiceAt(const toml::node& node, std::string_view key, std::initializer_list<E> choices,
           std::string_view (*nameOf)(E))
{
    const std::string text = stringAt(node, key);
    std::string words;
    for (E e : choices) {
        if (nameOf(e) == text)
            return e;
        words += (words.empty() ? "" : ", ") + std::string(nameOf(e));
    }
    fault(node.source(), std::string(key) + " \"" + text + "\" is not one of " + words);
}
