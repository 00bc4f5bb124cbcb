/*
 * Runs one sync job at a time on a worker thread and reports its end on the loop's thread. start
 * hands over job_, work runs it and leaves result_, and deliver takes that result, whether called
 * from the event queue or from wait. mutex_ guards job_, result_ and quit_; busy_ belongs to the
 * loop's thread alone.
 */
#include "service/disk_sync.h"

#include <utility>

DiskSync::DiskSync(Run run, std::function<void(Expected<void>)> ended)
    : run_(std::move(run)), ended_(std::move(ended)), thread_([this] { work(); })
{
}

DiskSync::~DiskSync()
{
    {
        const std::lock_guard lock(mutex_);
        quit_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void DiskSync::start(const StateFile::SyncJob& job)
{
    busy_ = true;
    {
        const std::lock_guard lock(mutex_);
        job_ = job;
    }
    changed_.notify_all();
}

void DiskSync::work()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return quit_ || job_; });
        if (!job_)
            return;  // quitting, nothing under way
        const StateFile::SyncJob job = *job_;
        // Unlocked while the disk works, so the loop's thread can take the mutex meanwhile.
        lock.unlock();
        Expected<void> synced = run_(job);
        lock.lock();
        job_.reset();
        result_ = std::move(synced);
        changed_.notify_all();
        // Handed to the loop; wait() may have taken it first, and then this finds nothing.
        QMetaObject::invokeMethod(
            this, [this] { deliver(); }, Qt::QueuedConnection);
    }
}

void DiskSync::wait()
{
    if (!busy_)
        return;
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return result_.has_value(); });
    }
    deliver();
}

void DiskSync::deliver()
{
    std::optional<Expected<void>> result;
    {
        const std::lock_guard lock(mutex_);
        result = std::exchange(result_, std::nullopt);
    }
    if (!result)
        return;
    // Cleared before the callback, so that ended_ may start the next sync.
    busy_ = false;
    ended_(std::move(*result));
}
