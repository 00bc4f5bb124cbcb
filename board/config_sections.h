#pragma once

#include "board/config.h"

#include <filesystem>

#include <toml++/toml.h>

// The reader's sections, each throwing a ConfigFault at the first thing wrong.

// [serve]; relative paths are taken from folder, the file's own.
ServeConfig readServeSection(const toml::table& serve, const std::filesystem::path& folder);

// [output.N], into config.outputs in bit order, checked against config.bits.
void readOutputSections(const toml::table& outputs, BoardConfig& config);

// [interlock.NAME], against the outputs already read.
void readInterlockSections(const toml::table& interlocks, BoardConfig& config);

// [readback]: line (cts, dsr, dcd, ri) and active.
ReadbackConfig readReadbackSection(const toml::table& readback);
