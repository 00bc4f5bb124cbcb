#pragma once

#include "board/board.h"
#include "board/config_file.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>

// The board a config text describes; the test fails at once when the text is refused.
inline BoardConfig configOf(const std::string& toml, std::optional<int> bits = std::nullopt)
{
    Expected<BoardConfig> config = parseConfig(toml, "board.toml", bits);
    if (!config) {
        ADD_FAILURE() << config.error();
        return BoardConfig{};
    }
    return std::move(config).value();
}

inline Board boardOf(const std::string& toml, std::optional<int> bits = std::nullopt)
{
    return Board(configOf(toml, bits));
}
