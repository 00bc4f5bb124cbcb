#pragma once

#include "service/disk_sync.h"
#include "service/state_file.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <QObject>
#include <QTimer>
#include <string>

// The port's state file as values latch: each written before its latch, in the page cache,
// then synced to the disk on a thread of its own once no change waits (at most a second
// later while changes keep coming), and at a stop before it ends. A write that fails is told
// once a minute per cause, and saved() stays false until one succeeds again.
class StateKeeper : public QObject {
    Q_OBJECT
public:
    struct Hooks {
        std::function<std::optional<std::uint64_t>()> current;  // what to keep now, pulses off
        std::function<bool()> transferring;                     // a sync never starts inside one
        std::function<bool()> transferFollows;                  // the sync waits for a pause
        std::function<void(const std::string&)> log;
        std::function<void()> savedChanged;  // saved() changed
    };

    StateKeeper(std::filesystem::path file, std::string device, int bits, DiskSync::Run syncToDisk,
                Hooks hooks);
    ~StateKeeper() override;

    const std::filesystem::path& file() const { return file_; }
    // The value kept for this port and width at the last run, empty when there is no file;
    // the error says what is wrong with a file that holds none. The start also logs whether
    // one could be written now. A file that holds this port's value is replaced by our own with
    // the same value, synced, so that the first change's write goes in place.
    Expected<std::optional<std::uint64_t>> load();
    // At a start that restores nothing: the same replacement, the value not used.
    void prepare();
    // Into the file, in the page cache; else what failed.
    Expected<void> write(std::uint64_t value);
    // A value about to latch, written while the one before it is on the wire. Nothing is told
    // of a failure here: its own write, at its latch, tries again and refuses it.
    void writeAhead(std::uint64_t value);
    void remember();  // what current() says, written
    bool saved() const { return lastWrite_.has_value(); }

    void latched();    // after a latch: the sync soon, or now once overdue
    void syncState();  // begun now (the port going away), never inside a transfer
    void syncNow();    // on the disk before it returns

private:
    Expected<void> put(std::uint64_t value);
    void takeOver(std::uint64_t held);
    void logFailure(const std::string& cause, const std::string& line);
    void syncSoon();
    bool syncOverdue() const;
    void syncWhenIdle();
    void synced(const Expected<void>& result);

    std::filesystem::path file_;
    std::string device_;
    int bits_;
    Hooks hooks_;
    StateFile::Writer writer_;
    std::optional<std::uint64_t> inFile_;  // what the file holds
    Expected<void> lastWrite_;             // failed: why, until a write succeeds again
    std::map<std::string, std::chrono::steady_clock::time_point> logged_;  // failures, by cause
    QTimer sync_;                                          // the file to the disk, once the answers are out
    DiskSync disk_;                                        // where the syncs run, off the loop
    std::chrono::steady_clock::time_point unsyncedSince_;  // the first write since the last sync
};
