#pragma once

#include "board/config.h"
#include "board/config_location.h"
#include "serial/expected.h"

#include <filesystem>
#include <optional>
#include <string>

// The config of the port every face starts with: found as findConfigFile says, then read.
// Empty when the port has none (every bit a plain switch); a file found but bad is the error.
Expected<std::optional<BoardConfig>> loadPortConfig(const std::optional<std::filesystem::path>& given,
                                                    const std::string& device, const ConfigPlaces& places,
                                                    std::optional<int> bits = std::nullopt);
