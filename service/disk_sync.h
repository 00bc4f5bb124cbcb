#pragma once

#include "serial/expected.h"
#include "service/state_file.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <QObject>
#include <string>
#include <thread>

// The state file's syncs on a thread of their own, one at a time: the disk may take a second
// (an SD card, a disk busy with other writes) where the loop must latch a pulse's off on its
// millisecond and notice an unplugged port at once.
class DiskSync : public QObject {
public:
    using Run = std::function<Expected<void>(const StateFile::SyncJob&)>;
    // ended runs on the loop's thread after each sync, with what failed if anything did.
    DiskSync(Run run, std::function<void(Expected<void>)> ended);
    ~DiskSync() override;  // waits for the sync under way; its ended is not called then

    void start(const StateFile::SyncJob& job);
    bool busy() const { return busy_; }
    // Blocks until the sync under way, if any, has ended, and calls its ended before returning.
    void wait();
    // A sync run on the caller's thread, for when nothing is left to wait for it.
    Expected<void> runHere(const StateFile::SyncJob& job) const { return run_(job); }

private:
    void work();
    void deliver();

    const Run run_;
    const std::function<void(Expected<void>)> ended_;
    bool busy_ = false;  // the loop's view: a sync started whose ended has not run yet

    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<StateFile::SyncJob> job_;
    std::optional<Expected<void>> result_;  // a sync ended, not yet delivered
    bool quit_ = false;
    std::thread thread_;
};
