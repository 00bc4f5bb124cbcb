#include "service/state_keeper.h"

namespace {

// The pause after the last latch before the sync: a client's next change arrives first, and
// joins the same sync.
constexpr auto kQuietAfterLatch = std::chrono::milliseconds(5);
// A value written more than this long ago has its sync under way: what a power loss may cost,
// with the disk's own time.
constexpr auto kLongestUnsynced = std::chrono::milliseconds(900);

}  // namespace

StateKeeper::StateKeeper(std::filesystem::path file, std::string device, int bits, DiskSync::Run syncToDisk,
                         Hooks hooks)
    : file_(std::move(file)), device_(std::move(device)), bits_(bits), hooks_(std::move(hooks)),
      writer_(file_, device_, bits_),
      disk_(syncToDisk ? std::move(syncToDisk) : DiskSync::Run(StateFile::syncToDisk),
            [this](const Expected<void>& done) { synced(done); })
{
    sync_.setSingleShot(true);
    sync_.setTimerType(Qt::PreciseTimer);
    connect(&sync_, &QTimer::timeout, this, &StateKeeper::syncWhenIdle);
}

StateKeeper::~StateKeeper()
{
    syncNow();
}

Expected<std::optional<std::uint64_t>> StateKeeper::load()
{
    Expected<std::optional<std::uint64_t>> loaded = StateFile::load(file_, device_, bits_);
    inFile_ = loaded ? *loaded : std::nullopt;
    // Said at the start, not at the first change: every change is refused until it can be saved.
    if (const Expected<void> writable = writer_.probe(); !writable)
        logFailure("state", "changes are refused until the state can be saved: " + writable.error());
    if (loaded && *loaded)
        takeOver(**loaded);
    return loaded;
}

void StateKeeper::prepare()
{
    if (const Expected<std::optional<std::uint64_t>> held = StateFile::load(file_, device_, bits_);
        held && *held)
        takeOver(**held);
}

// The first write renames a new file over whatever is at the path, and on ext4 a rename over a
// file waits for the new one's data: tens of milliseconds on a disk busy with other syncs, too
// long in a change's way. What fails here is left to that first write to say.
void StateKeeper::takeOver(std::uint64_t held)
{
    if (!writer_.unsynced() && put(held))
        disk_.start(writer_.beginSync());
}

void StateKeeper::remember()
{
    if (const auto value = hooks_.current())
        (void)write(*value);  // a failure is logged, and saved() says it
}

// Into the file; what the file holds is known after a write that succeeded only.
Expected<void> StateKeeper::put(std::uint64_t value)
{
    if (!writer_.unsynced())
        unsyncedSince_ = std::chrono::steady_clock::now();
    Expected<void> written = writer_.write(value);
    if (written)
        inFile_ = value;
    else
        inFile_.reset();
    return written;
}

Expected<void> StateKeeper::write(std::uint64_t value)
{
    if (value == inFile_)
        return {};
    if (const Expected<void> written = put(value); !written) {
        logFailure("state", "the value cannot be saved: " + written.error());
        const bool first = lastWrite_.has_value();
        lastWrite_ = written;
        if (first)
            hooks_.savedChanged();
        return written;
    }
    if (!lastWrite_) {
        hooks_.log("the value is saved again in " + file_.string());
        lastWrite_ = Expected<void>();
        logged_.erase("state");
        hooks_.savedChanged();
    }
    return {};
}

void StateKeeper::writeAhead(std::uint64_t value)
{
    if (value != inFile_ && lastWrite_)  // failing already: the change's own write says why
        (void)put(value);
}

// Each cause at most once a minute: a full disk must not fill the journal too.
void StateKeeper::logFailure(const std::string& cause, const std::string& line)
{
    const auto now = std::chrono::steady_clock::now();
    const auto it = logged_.find(cause);
    if (it != logged_.end() && now - it->second < std::chrono::minutes(1))
        return;
    logged_[cause] = now;
    hooks_.log(line);
}

void StateKeeper::latched()
{
    if (syncOverdue())
        syncState();  // changes that never pause: to the disk between two transfers
    else
        syncSoon();
}

// The sync waits for a pause after the last latch, or for its deadline while changes keep
// coming; one under way starts the next as it ends.
void StateKeeper::syncSoon()
{
    if (!writer_.unsynced() || disk_.busy())
        return;
    using std::chrono::milliseconds;
    const auto left =
        std::chrono::ceil<milliseconds>(unsyncedSince_ + kLongestUnsynced - std::chrono::steady_clock::now());
    const milliseconds wait =
        !hooks_.transferFollows() ? std::min<milliseconds>(kQuietAfterLatch, left) : left;
    sync_.start(std::max(wait, milliseconds(0)));
}

bool StateKeeper::syncOverdue() const
{
    return writer_.unsynced() && std::chrono::steady_clock::now() - unsyncedSince_ >= kLongestUnsynced;
}

// Never inside a transfer, whose value on the wire is in the file already: the queue's loop
// starts the sync between two transfers once the deadline has come, and its last latch starts
// this timer again.
void StateKeeper::syncWhenIdle()
{
    if (hooks_.transferring())
        return;
    if (hooks_.transferFollows() && !syncOverdue()) {
        syncSoon();
        return;
    }
    syncState();
}

// Begun on the sync's thread; the writes that come meanwhile go on in place, for the next one.
void StateKeeper::syncState()
{
    sync_.stop();
    if (disk_.busy())
        return;
    remember();  // a write that failed at its latch is tried once more
    if (writer_.unsynced())
        disk_.start(writer_.beginSync());
}

void StateKeeper::synced(const Expected<void>& result)
{
    writer_.endSync(!result);
    if (!result)
        hooks_.log("the latched value may not last a power loss: " + result.error());
    syncSoon();
}

void StateKeeper::syncNow()
{
    disk_.wait();  // its end may start the timer for what was written meanwhile
    sync_.stop();
    remember();
    if (writer_.unsynced())
        synced(disk_.runHere(writer_.beginSync()));
}
