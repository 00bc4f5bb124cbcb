#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

// The last value latched on each port, kept across restarts: a register cannot be read back.
// The file is one JSON object: {"port": "/dev/ttyUSB0", "bits": 8, "value": 165}.
namespace StateFile {

// $STATE_DIRECTORY (set by systemd), else $XDG_STATE_HOME/tavolin, else ~/.local/state/tavolin.
std::filesystem::path folder();

// The port's own file in the folder, its name the device's path made safe for a file name.
std::filesystem::path forPort(const std::filesystem::path& folder, const std::string& device);

// The value saved for this port and width, empty when there is none. A file that cannot be
// read, is not a small regular file, makes no sense, or was written for another port or
// width is not a value: why says so (and stays empty when the file simply does not exist).
// Never blocks: a FIFO at the path is refused, not waited on.
std::optional<std::uint64_t> load(const std::filesystem::path& file, const std::string& device, int bits,
                                  std::string* why);

// Keeps the port's file up to date as values are latched. A write puts the value in the
// file at once, without waiting for the disk, so that a crash of the process never loses it;
// a sync makes it last a power loss. The first write after a sync replaces the file (a new
// temporary file renamed over it), the others overwrite that one in place.
class Writer {
public:
    Writer(std::filesystem::path file, std::string device, int bits);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Empty on success, else what failed.
    std::optional<std::string> write(std::uint64_t value);
    // Written since the last sync.
    bool unsynced() const { return fd_ >= 0; }
    // The file and its folder to the disk, then the file closed. Empty on success.
    std::optional<std::string> sync();

private:
    std::optional<std::string> create(const std::string& bytes);

    std::filesystem::path file_;
    std::string device_;
    int bits_;
    int fd_ = -1;  // the file written since the last sync
};

}  // namespace StateFile
