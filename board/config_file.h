#pragma once

#include "board/config.h"
#include "serial/expected.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Reads a board's config file (TOML). A bad file is one error, "FILE:LINE:COLUMN: what is
// wrong". bits is the register's width when the command line gives one: it wins over the
// file's [serve] bits, and the outputs are checked against whichever holds.
Expected<BoardConfig> readConfigFile(const std::filesystem::path& file,
                                     std::optional<int> bits = std::nullopt);

// The same for text already read; file names it in errors and anchors relative paths.
Expected<BoardConfig> parseConfig(std::string_view text, const std::string& file,
                                  std::optional<int> bits = std::nullopt);
