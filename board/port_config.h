#pragma once

#include "board/config.h"
#include "board/config_location.h"
#include "serial/expected.h"

#include <filesystem>
#include <optional>
#include <string>

// One config file read as a board's: a device given in its place (a --config meant as
// --port) is told from its node, never opened, since opening it would move its modem lines.
Expected<BoardConfig> readBoardFile(const std::filesystem::path& file,
                                    std::optional<int> bits = std::nullopt);

// The config of the port every face starts with, and the service reads again at a reload: found as
// findConfigFile says, then read. Empty when the port has none (every bit a plain switch); a file found but
// bad is the error.
Expected<std::optional<BoardConfig>> loadPortConfig(const std::optional<std::filesystem::path>& given,
                                                    const std::string& device, const ConfigPlaces& places,
                                                    std::optional<int> bits = std::nullopt);
