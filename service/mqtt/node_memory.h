#pragma once

#include "serial/expected.h"

#include <filesystem>
#include <optional>
#include <string>

// The node name a port's service last published under, kept beside the port's state file
// (ttyUSB0.json, ttyUSB0.node), so that after a rename the service can clear what the old
// name left on the broker. Apart from the state file, which is rewritten in place before
// every latch: this one changes only when the name does.
namespace NodeMemory {

// The memory that goes with a port's state file.
std::filesystem::path besideStateFile(const std::filesystem::path& stateFile);

// The name remembered, empty when there is none (no file, or an empty one); else why the
// file is not a small regular file holding one node name.
Expected<std::optional<std::string>> load(const std::filesystem::path& file);

// Remembers the name (a new file renamed into place); else what failed.
Expected<void> save(const std::filesystem::path& file, const std::string& node);

}  // namespace NodeMemory
