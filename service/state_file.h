#pragma once

#include "serial/expected.h"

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

// The value saved for this port and width, empty when the file does not exist. A file that
// cannot be read, is not a small regular file, makes no sense, or was written for another
// port or width holds no value: the error says why. Never blocks: a FIFO at the path is
// refused, not waited on.
Expected<std::optional<std::uint64_t>> load(const std::filesystem::path& file, const std::string& device,
                                            int bits);

// What a sync of the port's file needs, for the thread that runs it: the file's descriptor
// (the writer's own, kept open until the sync has ended) and its path, its folder synced too.
struct SyncJob {
    int fd = -1;
    std::filesystem::path file;
};

// The file's data and then its folder to the disk, else what failed.
Expected<void> syncToDisk(const SyncJob& job);

// Keeps the port's file up to date as values are latched. A write puts the value in the
// file at once, without waiting for the disk, so that a crash of the process never loses it;
// a sync makes it last a power loss. The first write replaces the file (a new temporary file
// renamed over it); every later one overwrites that one in place, the same few bytes, also
// while a sync of it runs, unless the file has left its folder meanwhile. On a busy disk a rename can wait
// hundreds of milliseconds for the journal, an overwrite does not.
class Writer {
public:
    Writer(std::filesystem::path file, std::string device, int bits);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Written, else what failed.
    Expected<void> write(std::uint64_t value);
    // Whether a value could be written now, without changing the file: a file of the same
    // length made beside it and removed; else why not.
    Expected<void> probe() const;
    // Written since the last sync began.
    bool unsynced() const { return written_; }
    // A sync of what is written so far, to run on any thread while writes go on; every
    // begun sync is ended. Only one at a time, and only when unsynced.
    SyncJob beginSync();
    // The sync begun last has ended, or failed.
    void endSync(bool failed);
    // Begun, run and ended here; else what failed.
    Expected<void> sync();

private:
    Expected<void> create(const std::string& bytes);
    void drop();

    std::filesystem::path file_;
    std::string device_;
    int bits_;
    int fd_ = -1;       // the file written since the last sync, and written in place
    int syncing_ = -1;  // the descriptor a sync under way holds: closed only once it has ended
    bool written_ = false;
};

}  // namespace StateFile
