#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

// The last value latched on each port, kept across restarts: a register cannot be read back.
namespace StateFile {

// $STATE_DIRECTORY (set by systemd), else $XDG_STATE_HOME/tavolin, else ~/.local/state/tavolin.
std::filesystem::path folder();

// The port's own file in the folder, its name the device's path made safe for a file name.
std::filesystem::path forPort(const std::filesystem::path& folder, const std::string& device);

// The value saved for the port, empty when there is none. A file that cannot be read or
// makes no sense for this register is not a value: why says so (and stays empty when the
// file simply does not exist).
std::optional<std::uint64_t> load(const std::filesystem::path& file, int bits, std::string* why);

// Replaces the file at once: a temporary file in the same folder, synced, renamed over it,
// the folder synced. Empty on success, else what failed.
std::optional<std::string> save(const std::filesystem::path& file, const std::string& device, int bits,
                                std::uint64_t value);

}  // namespace StateFile
