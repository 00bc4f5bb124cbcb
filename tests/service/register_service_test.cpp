// The register's queue over the simulated line: order, answers after their own latch,
// the state file and restore, unplug and replug, and stopping.
#include "service/register_service.h"
#include "service/state_file.h"
#include "tests/service/service_fixture.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>

namespace {

using Values = std::vector<std::optional<std::uint64_t>>;

// What inotify saw happen to one file in a folder: renamed into place, or written in place.
struct FileEvents {
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    std::string name;
    int replaced = 0, written = 0;

    FileEvents(const std::filesystem::path& folder, std::string file) : name(std::move(file))
    {
        EXPECT_GE(::inotify_add_watch(fd, folder.c_str(), IN_MOVED_TO | IN_MODIFY), 0);
    }
    ~FileEvents() { ::close(fd); }
    FileEvents& read()
    {
        alignas(inotify_event) char buffer[4096];
        for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
            for (ssize_t at = 0; at < got;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
                if (e->len != 0 && name == e->name) {
                    replaced += (e->mask & IN_MOVED_TO) != 0;
                    written += (e->mask & IN_MODIFY) != 0;
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        return *this;
    }
    void reset()
    {
        read();
        replaced = written = 0;
    }
};

struct ServiceTest : ::testing::Test {
    TempFolder folder;
    std::shared_ptr<UnpluggableLine::Plug> plug = std::make_shared<UnpluggableLine::Plug>();
    UnpluggableLine* line = nullptr;
    std::vector<std::string> logged;
    SlowDisk disk;
    std::unique_ptr<RegisterService> service;
    std::string device = "/dev/ttyUSB0";  // the simulated line opens whatever is named

    void make(bool restore = true, int bits = 8)
    {
        auto owned = std::make_unique<UnpluggableLine>(plug, SimLine::Options{.registerBits = bits});
        line = owned.get();
        RegisterService::Options options{device,      "115200,N,8,1",
                                         bits,        restore,
                                         folder.path, [this](const std::string& l) { logged.push_back(l); }};
        options.syncToDisk = disk.run();
        service = std::make_unique<RegisterService>(std::move(owned), std::move(options));
    }
    std::filesystem::path stateFile() const { return StateFile::forPort(folder.path, device); }
    std::optional<std::uint64_t> saved() const { return savedValue(folder.path, device); }
    RegisterService::Result change(const RegisterChange& c) { return changeAndWait(*service, c); }
};

}  // namespace

TEST_F(ServiceTest, ChangesLatchInOrderEachAnsweredAfterItsOwnLatch)
{
    make();
    ASSERT_TRUE(succeeded(service->start()));
    EXPECT_TRUE(service->state().online);
    EXPECT_EQ(service->state().value, std::nullopt);  // nothing remembered, nothing latched

    // Answers are checked against the line at the moment they run: DTR down, their value
    // the last one latched.
    std::vector<std::uint64_t> answered;
    std::vector<std::uint64_t> seqs;
    int events = 0;
    QObject::connect(service.get(), &RegisterService::stateChanged, [&] { ++events; });
    const RegisterChange changes[] = {RegisterChange::wholeValue(0xA5), RegisterChange::someBits(0b10, 0b1),
                                      RegisterChange::someBits(0, 0x80), RegisterChange::wholeValue(0xFF),
                                      RegisterChange::someBits(0, 0xFF)};
    for (const RegisterChange& c : changes)
        service->submit(c, [&](const RegisterService::Result& r) {
            EXPECT_TRUE(succeeded(r.latched));
            EXPECT_FALSE(line->dtr()) << "answered before the latch";
            ASSERT_FALSE(line->latched().empty());
            EXPECT_EQ(static_cast<std::uint64_t>(line->latched().back()), *r.state.value);
            answered.push_back(*r.state.value);
            seqs.push_back(r.state.seq);
        });
    ASSERT_TRUE(waitUntil([&] { return answered.size() == 5; }));
    EXPECT_EQ(answered, (std::vector<std::uint64_t>{0xA5, 0xA6, 0x26, 0xFF, 0}));
    EXPECT_EQ(seqs, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(line->latched(), (std::vector<int>{0xA5, 0xA6, 0x26, 0xFF, 0}));
    EXPECT_EQ(events, 5);
}

// A change that arrives while a transfer's drain runs the event loop waits for its latch.
TEST_F(ServiceTest, AChangeArrivingDuringADrainStartsAfterThatTransfersLatch)
{
    make();
    ASSERT_TRUE(succeeded(service->start()));
    std::vector<std::uint64_t> answered;
    plug->duringDrain = [&] {
        service->submit(RegisterChange::wholeValue(0x0F),
                        [&](const RegisterService::Result& r) { answered.push_back(*r.state.value); });
        line->receive("x");  // the drain goes round once more, running the loop with the change queued
    };
    service->submit(RegisterChange::wholeValue(0xF0),
                    [&](const RegisterService::Result& r) { answered.push_back(*r.state.value); });
    ASSERT_TRUE(waitUntil([&] { return answered.size() == 2; }));
    EXPECT_EQ(answered, (std::vector<std::uint64_t>{0xF0, 0x0F}));
    // Nested, the second would have shifted inside the first's frame: one latch of a mix.
    EXPECT_EQ(line->latched(), (std::vector<int>{0xF0, 0x0F}));
}

TEST_F(ServiceTest, TheLatchedValueIsRememberedAndSentAgainAtTheNextStart)
{
    make();
    ASSERT_TRUE(succeeded(service->start()));
    change(RegisterChange::wholeValue(0x5A));
    service.reset();
    std::ifstream file(stateFile());
    std::string text((std::istreambuf_iterator<char>(file)), {});
    EXPECT_NE(text.find("\"value\":90"), std::string::npos) << text;  // a number, not its digits

    make();
    ASSERT_TRUE(succeeded(service->start()));
    EXPECT_EQ(service->state().value, 0x5Au);  // known before the restore latches it
    ASSERT_TRUE(waitUntil([&] { return service->state().seq == 1; }));
    EXPECT_EQ(line->latched(), (std::vector<int>{0x5A}));
    // A PATCH works on the restored value.
    EXPECT_EQ(change(RegisterChange::someBits(0x1, 0)).state.value, 0x5Bu);

    // Without restore nothing is sent and nothing is known.
    service.reset();
    make(false);
    ASSERT_TRUE(succeeded(service->start()));
    QCoreApplication::processEvents();
    EXPECT_EQ(service->state().value, std::nullopt);
    EXPECT_EQ(service->state().seq, 0u);
    EXPECT_TRUE(line->latched().empty());
    EXPECT_EQ(change(RegisterChange::someBits(0x2, 0)).state.value, 0x2u);  // unknown counts as 0
}

// Each answer finds its own value in the state file already, or the one of the change queued
// right behind it, written while its own was on the wire: a crash never loses an acknowledged
// change. The first write replaces the file and every later one, before or after a sync, is in
// place; the sync waits until no change waits, and the port going away or a stop syncs.
TEST_F(ServiceTest, EachValueIsInTheStateFileBeforeItsAnswerAndSyncedOnceABurstEnds)
{
    make();
    ASSERT_TRUE(succeeded(service->start()));
    FileEvents file(folder.path, stateFile().filename());
    service->submit(RegisterChange::wholeValue(0x11),
                    [&](const RegisterService::Result& r) { EXPECT_EQ(saved(), r.state.value); });
    ASSERT_TRUE(waitUntil([&] { return disk.ended() == 1; }));  // in the disk's own time
    EXPECT_EQ(file.read().replaced, 1);

    file.reset();
    Values atAnswers, atEvents;
    std::vector<int> syncedAtAnswers;
    QObject::connect(service.get(), &RegisterService::stateChanged, [&] { atEvents.push_back(saved()); });
    for (std::uint64_t v : {0x22u, 0x33u, 0x44u, 0x55u})
        service->submit(RegisterChange::wholeValue(v), [&](const RegisterService::Result& r) {
            EXPECT_TRUE(succeeded(r.latched));
            atAnswers.push_back(saved());
            syncedAtAnswers.push_back(disk.ended());
            file.read();  // inotify merges a write with the one before it if that is not read yet
        });
    ASSERT_TRUE(waitUntil([&] { return atAnswers.size() == 4; }));
    EXPECT_EQ(atAnswers, (Values{0x33u, 0x44u, 0x55u, 0x55u}));
    EXPECT_EQ(atEvents, atAnswers);
    EXPECT_EQ(syncedAtAnswers, std::vector<int>(4, 1)) << "synced inside the burst";
    ASSERT_TRUE(waitUntil([&] { return disk.ended() == 2; }));  // in the disk's own time
    EXPECT_EQ(file.read().replaced, 0);
    EXPECT_EQ(file.written, 3);  // 0x22 and 0x33 before the first answer reads: one event
    file.reset();
    change(RegisterChange::wholeValue(0x55));
    waitUntil([] { return false; }, std::chrono::milliseconds(30));
    EXPECT_EQ(file.read().replaced + file.written, 0) << "the same value was written again";
    EXPECT_EQ(disk.ended(), 2) << "synced with nothing new";

    // Latched, then the port fails in the transfer queued right behind it. The value on the
    // wire is in the file while it is sent; the last latched one is put back as the port goes,
    // before the event that says so, and synced with no change after it.
    atEvents.clear();
    bool failed = false;
    std::optional<std::uint64_t> onTheWire;
    service->submit(RegisterChange::wholeValue(0x66), [&](const RegisterService::Result& r) {
        EXPECT_TRUE(succeeded(r.latched));
        plug->duringDrain = [&] {
            onTheWire = saved();
            plug->in = false;
        };
        service->submit(RegisterChange::wholeValue(0x77),
                        [&](const RegisterService::Result& r) { failed = !r.latched; });
    });
    ASSERT_TRUE(waitUntil([&] { return !service->state().online; }));
    EXPECT_TRUE(failed);
    EXPECT_EQ(onTheWire, 0x77u);
    EXPECT_EQ(atEvents, (Values{0x66u, 0x66u}));  // at 0x66's latch, then at going offline
    EXPECT_TRUE(waitUntil([&] { return disk.ended() == 3; }));

    // Back (the restore latches 0x66 again, nothing to write), then stopped from within an
    // answer, before the event loop has run: synced before the stop is reported.
    plug->in = true;
    ASSERT_TRUE(waitUntil([&] { return service->state().online && service->state().seq == 8; },
                          std::chrono::milliseconds(3000)));
    const int syncs = disk.ended();
    std::optional<std::uint64_t> atStop;
    int syncedAtStop = -1;
    service->submit(RegisterChange::wholeValue(0x88), [&](const RegisterService::Result& r) {
        EXPECT_TRUE(succeeded(r.latched));
        service->stop([&] {
            atStop = saved();
            syncedAtStop = disk.ended() - syncs;
        });
    });
    ASSERT_TRUE(waitUntil([&] { return syncedAtStop >= 0; }));
    EXPECT_EQ(atStop, 0x88u);
    EXPECT_EQ(syncedAtStop, 1);
}

// A start finds this port's file and puts one of its own in its place, the same value in it and
// synced, restored or not: the first change then writes in place, with no rename in its way.
TEST_F(ServiceTest, TheStartTakesOverTheStateFileSoTheFirstChangeWritesInPlace)
{
    for (const bool restore : {true, false}) {
        SCOPED_TRACE(restore ? "restored" : "not restored");
        std::filesystem::remove_all(folder.path);
        std::filesystem::create_directories(folder.path);
        std::ofstream(stateFile()) << R"({"port": "/dev/ttyUSB0", "bits": 8, "value": 90})";
        FileEvents file(folder.path, stateFile().filename());
        const int syncs = disk.ended();
        make(restore);
        ASSERT_TRUE(succeeded(service->start()));
        EXPECT_EQ(file.read().replaced, 1);
        EXPECT_EQ(saved(), 90u);
        ASSERT_TRUE(waitUntil([&] { return disk.ended() > syncs; }));
        file.reset();
        ASSERT_EQ(change(RegisterChange::wholeValue(0x21)).state.value, 0x21u);
        EXPECT_EQ(file.read().replaced, 0);
        EXPECT_EQ(file.written, 1);
        EXPECT_EQ(saved(), 0x21u);
        service.reset();
    }
}

// Changes that never let the queue empty are written at each latch all the same, and their
// sync begun a little under a second after the first one not yet on the disk; a disk that
// takes a third of a second for it holds no answer meanwhile.
TEST_F(ServiceTest, AnEndlessStreamOfChangesIsSyncedWithinASecond)
{
    disk.take(std::chrono::milliseconds(300));
    make();
    ASSERT_TRUE(succeeded(service->start()));
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    auto answered = start;
    Clock::duration longest{};
    std::uint64_t sent = 0, behind = 0;
    std::function<void()> submitOne = [&] {
        service->submit(RegisterChange::wholeValue(++sent & 0xFF), [&](const RegisterService::Result& r) {
            if (!r.latched)
                return;
            // Its own value, or the next one's, written while this one was on the wire.
            const std::optional<std::uint64_t> inFile = saved();
            behind += inFile != r.state.value && inFile != ((*r.state.value + 1) & 0xFF);
            longest = std::max(longest, Clock::now() - answered);
            answered = Clock::now();
            if (Clock::now() - start < std::chrono::milliseconds(2300))
                submitOne();  // two always waiting
        });
    };
    submitOne();
    submitOne();
    ASSERT_TRUE(waitUntil([&] { return Clock::now() - start > std::chrono::milliseconds(2400); },
                          std::chrono::milliseconds(4000)));
    EXPECT_EQ(behind, 0u) << "an answer went out before its value was in the file";
    EXPECT_GT(sent, 200u) << "the stream stalled";
    EXPECT_LT(longest, std::chrono::milliseconds(100)) << "an answer waited for the disk";
    std::vector<Clock::time_point> syncs = disk.begun();
    std::erase_if(syncs, [&](Clock::time_point t) { return t > answered; });  // the stream's end's own
    ASSERT_GE(syncs.size(), 2u);
    EXPECT_LE(syncs.size(), 3u) << "synced more often than the deadline needs";
    // Stamped as the sync's own thread takes it up, which on a loaded machine can come a good
    // part of a second after the loop asked: the bounds leave room for that, and still tell a
    // deadline of 0.9 s from a sync at every pause (more syncs) or only at the stream's end.
    for (std::size_t i = 0; i < syncs.size(); ++i) {
        const auto gap = syncs[i] - (i == 0 ? start : syncs[i - 1]);
        EXPECT_GT(gap, std::chrono::milliseconds(600)) << i;
        EXPECT_LT(gap, std::chrono::milliseconds(1400)) << i;
    }
}

// The file the service keeps open is removed while it runs, or the whole folder, or another
// file is moved over it: the next value is in a file at the path again before its answer.
TEST_F(ServiceTest, AStateFileRemovedWhileInUseIsWrittenAnew)
{
    make();
    ASSERT_TRUE(succeeded(service->start()));
    const struct {
        const char* name;
        std::function<void()> take;
    } cases[] = {
        {"the file removed", [&] { std::filesystem::remove(stateFile()); }},
        {"its folder removed", [&] { std::filesystem::remove_all(folder.path); }},
        {"another file moved over it",
         [&] {
             std::ofstream(folder.path / "other") << "{}";
             std::filesystem::rename(folder.path / "other", stateFile());
         }},
    };
    std::uint64_t value = 0x10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(change(RegisterChange::wholeValue(++value)).state.value, value);
        const int syncs = disk.ended();
        ASSERT_TRUE(waitUntil([&] { return disk.ended() > syncs; }));
        c.take();
        std::optional<std::optional<std::uint64_t>> atAnswer;  // what the file held then
        service->submit(RegisterChange::wholeValue(++value),
                        [&](const RegisterService::Result&) { atAnswer = saved(); });
        ASSERT_TRUE(waitUntil([&] { return atAnswer.has_value(); }));
        EXPECT_EQ(*atAnswer, value);
    }
}

// The change queued behind a transfer is written while that transfer is on the wire; when that
// write fails, the change's own write at its latch says so and refuses it, nothing latched.
TEST_F(ServiceTest, AChangeWhoseWriteAheadFailsIsRefusedAtItsOwnLatch)
{
    make();
    ASSERT_TRUE(succeeded(service->start()));
    ASSERT_EQ(change(RegisterChange::wholeValue(0x22)).state.value, 0x22u);
    std::filesystem::remove(stateFile());
    std::filesystem::create_directory(stateFile());  // nothing can take the file's place now
    std::vector<Sequencer::Outcome> outcomes;
    for (std::uint64_t v : {0x22u, 0x33u})  // the first writes nothing: its value is the file's
        service->submit(RegisterChange::wholeValue(v),
                        [&](const RegisterService::Result& r) { outcomes.push_back(r.latched); });
    ASSERT_TRUE(waitUntil([&] { return outcomes.size() == 2; }));
    EXPECT_TRUE(succeeded(outcomes[0]));
    ASSERT_FALSE(outcomes[1]);
    EXPECT_NE(outcomes[1].error().why.find("cannot be saved"), std::string::npos) << outcomes[1].error().why;
    EXPECT_EQ(line->latched(), (std::vector<int>{0x22, 0x22}));
    EXPECT_EQ(
        std::count_if(logged.begin(), logged.end(),
                      [](const std::string& l) { return l.starts_with("the value cannot be saved: "); }),
        1);
}

// A state file that is not what this service writes, or not for this port and width, is
// reported once and counts as nothing latched; the start never blocks on it, and nothing it
// points to is written through.
TEST_F(ServiceTest, AStateFileThatIsNotOursIsReportedAndCountsAsNothingLatched)
{
    const std::filesystem::path elsewhere = folder.path / "elsewhere";
    const auto json = [&](const std::string& port, int bits, const std::string& value) {
        return "{\"port\": \"" + port + "\", \"bits\": " + std::to_string(bits) + ", \"value\": " + value +
               "}";
    };
    const auto write = [](const std::filesystem::path& p, const std::string& text) {
        std::ofstream(p) << text;
    };
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;
        const char* logged;                  // nullptr: nothing to report
        std::optional<std::uint64_t> value;  // what the start finds
    };
    const Case cases[] = {
        {"a FIFO", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "it is a FIFO, not a regular file", std::nullopt},
        {"a symbolic link",
         [&](const auto& p) {
             write(elsewhere, json(device, 8, "7"));
             std::filesystem::create_symlink(elsewhere, p);
         },
         "it is a symbolic link", std::nullopt},
        {"a link at the temporary name",
         [&](const auto& p) {
             write(elsewhere, "keep");
             std::filesystem::create_symlink(elsewhere, p.string() + ".new");
         },
         nullptr, std::nullopt},
        {"a directory", [](const auto& p) { std::filesystem::create_directory(p); },
         "it is a directory, not a regular file", std::nullopt},
        {"a huge file", [&](const auto& p) { write(p, json(device, 8, "7") + std::string(5000, ' ')); },
         "is too large for a state file", std::nullopt},
        {"another width", [&](const auto& p) { write(p, json(device, 16, "7")); },
         "was written for a register of 16 bits, not 8", std::nullopt},
        {"another port", [&](const auto& p) { write(p, json("/dev/ttyUSB1", 8, "7")); },
         "was written for another port (\"/dev/ttyUSB1\"), not /dev/ttyUSB0", std::nullopt},
        {"no port", [&](const auto& p) { write(p, "{\"bits\": 8, \"value\": 7}"); },
         "was written for another port", std::nullopt},
        {"the digits of old", [&](const auto& p) { write(p, json(device, 8, "\"90\"")); }, nullptr, 90},
        {"a number too wide", [&](const auto& p) { write(p, json(device, 8, "256")); },
         "holds 256, which does not fit in 8 bits", std::nullopt},
        {"a negative number", [&](const auto& p) { write(p, json(device, 8, "-1")); }, "holds no value",
         std::nullopt},
        {"signed digits", [&](const auto& p) { write(p, json(device, 8, "\"+5\"")); }, "holds no value",
         std::nullopt},
        {"garbage", [&](const auto& p) { write(p, "{\"value\": "); }, "holds no value", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.make(stateFile());
        logged.clear();
        make();
        const auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(succeeded(service->start()));
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
        EXPECT_EQ(service->state().value, c.value);
        const auto reports = std::count_if(logged.begin(), logged.end(), [](const std::string& l) {
            return l.starts_with("the remembered value is not used, nothing counts as latched yet: ");
        });
        EXPECT_EQ(reports, c.logged ? 1 : 0);
        if (c.logged) {
            ASSERT_FALSE(logged.empty());
            EXPECT_NE(logged.front().find(stateFile().string()), std::string::npos) << logged.front();
            EXPECT_NE(logged.front().find(c.logged), std::string::npos) << logged.front();
        }
        // The next change replaces whatever was there with a file of this service's own. A
        // directory cannot be replaced: every change is refused with nothing latched, since a
        // restart could not bring it back, and that is said once, however many are refused.
        const bool directory = std::filesystem::is_directory(stateFile());
        for (std::uint64_t v : {0x5Bu, 0x5Cu, 0x5Du}) {
            const RegisterService::Result r = change(RegisterChange::wholeValue(v));
            EXPECT_EQ(!r.latched, directory);
            if (directory) {
                EXPECT_NE(r.latched.error().why.find("cannot be saved"), std::string::npos)
                    << r.latched.error().why;
                EXPECT_FALSE(r.state.saved);
            }
        }
        const std::vector<int> all = line->latched();
        const std::vector<int> tail(all.end() - std::min<std::size_t>(all.size(), 3), all.end());
        if (directory)
            EXPECT_EQ(std::count_if(all.begin(), all.end(), [](int v) { return v >= 0x5B && v <= 0x5D; }), 0);
        else
            EXPECT_EQ(tail, (std::vector<int>{0x5B, 0x5C, 0x5D}));
        const auto failures = std::count_if(logged.begin(), logged.end(), [](const std::string& l) {
            return l.starts_with("the value cannot be saved: ");
        });
        EXPECT_EQ(failures, directory ? 1 : 0);
        if (!directory) {
            if (const auto loaded = StateFile::load(stateFile(), device, 8))
                EXPECT_EQ(*loaded, 0x5Du);
            else
                ADD_FAILURE() << loaded.error();
            EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(stateFile())));
            EXPECT_FALSE(
                std::filesystem::exists(std::filesystem::symlink_status(stateFile().string() + ".new")));
        }
        if (std::filesystem::exists(elsewhere)) {
            std::ifstream kept(elsewhere);
            const std::string text((std::istreambuf_iterator<char>(kept)), {});
            EXPECT_TRUE(text == "keep" || text == json(device, 8, "7")) << "written through a link: " << text;
        }
        service.reset();
        std::filesystem::remove_all(stateFile());
        std::filesystem::remove(elsewhere);
    }
}

// The file holds the value as a JSON number, exactly, across the whole width; the old form
// (its digits as a string) is read once and written as a number at the next change.
TEST(StateFileTest, ValuesAreNumbersAcrossTheWholeWidth)
{
    TempFolder folder;
    const std::filesystem::path file = folder.path / "ttyUSB0.json";
    for (const std::uint64_t value : {std::uint64_t{0}, std::uint64_t{1} << 53 | 1, ~std::uint64_t{0}}) {
        StateFile::Writer writer(file, "/dev/ttyUSB0", 64);
        ASSERT_TRUE(succeeded(writer.write(value)));
        ASSERT_TRUE(succeeded(writer.write(value ^ 1)));  // in place, over a value of another length
        ASSERT_TRUE(succeeded(writer.write(value)));
        ASSERT_TRUE(succeeded(writer.sync()));
        EXPECT_FALSE(writer.unsynced());
        if (const auto loaded = StateFile::load(file, "/dev/ttyUSB0", 64))
            EXPECT_EQ(*loaded, value);
        else
            ADD_FAILURE() << loaded.error();
        std::ifstream in(file);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        EXPECT_NE(text.find("\"value\":" + std::to_string(value)), std::string::npos) << text;
    }
}

TEST_F(ServiceTest, AnUnpluggedPortGoesOfflineAndComesBackWithTheLastValue)
{
    make();
    ASSERT_TRUE(succeeded(service->start()));
    change(RegisterChange::wholeValue(0x33));
    std::vector<RegisterState> events;
    QObject::connect(service.get(), &RegisterService::stateChanged,
                     [&](const RegisterState& s) { events.push_back(s); });

    // Pulled out in the middle of a transfer: that change fails, and the one queued behind it.
    std::vector<RegisterService::Result> results;
    plug->duringDrain = [&] { plug->in = false; };
    for (std::uint64_t v : {0x44u, 0x55u})
        service->submit(RegisterChange::wholeValue(v),
                        [&](const RegisterService::Result& r) { results.push_back(r); });
    ASSERT_TRUE(waitUntil([&] { return results.size() == 2; }));
    for (const auto& r : results) {
        ASSERT_FALSE(r.latched);
        EXPECT_FALSE(r.state.online);
        EXPECT_EQ(r.state.value, 0x33u);
    }
    EXPECT_NE(results[0].latched.error().why.find("failed during the transfer"), std::string::npos);
    EXPECT_FALSE(line->isOpen());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(events[0].online);
    // Offline: answered at once, nothing queued.
    const RegisterService::Result refused = change(RegisterChange::wholeValue(1));
    ASSERT_FALSE(refused.latched);
    EXPECT_NE(refused.latched.error().why.find("offline"), std::string::npos);

    // Back: the retry opens it, and the last value is sent again.
    const int opens = line->count("open");
    plug->in = true;
    ASSERT_TRUE(waitUntil([&] { return service->state().online && service->state().seq == 2; },
                          std::chrono::milliseconds(3000)));
    EXPECT_GT(line->count("open"), opens);
    EXPECT_EQ(line->latched().back(), 0x33);
    // Online is told once the last value is on the wire again, not before.
    ASSERT_GE(events.size(), 2u);
    EXPECT_TRUE(events[1].online);
    EXPECT_EQ(events[1].seq, 2u);
    EXPECT_EQ(change(RegisterChange::wholeValue(0x66)).state.value, 0x66u);
}

// Nothing is being sent when the cable goes: its node leaving the folder is enough, also while
// the disk takes its time over the last change's sync. Back,
// the last value is sent again, or with restore off nothing is, and nothing is known.
TEST_F(ServiceTest, AnIdlePortWhoseNodeGoesIsOfflineAtOnce)
{
    const std::filesystem::path dev = folder.path / "dev";
    std::filesystem::create_directories(dev);
    device = dev / "ttyUSB0";
    disk.take(std::chrono::milliseconds(300));
    for (const bool restore : {true, false}) {
        SCOPED_TRACE(restore ? "restore" : "no restore");
        std::ofstream{device};
        make(restore);
        ASSERT_TRUE(succeeded(service->start()));
        const std::size_t syncs = disk.begun().size();
        change(RegisterChange::wholeValue(0x21));
        ASSERT_TRUE(waitUntil([&] { return disk.begun().size() > syncs; }));  // the disk busy with it
        std::vector<RegisterState> events;
        QObject::connect(service.get(), &RegisterService::stateChanged,
                         [&](const RegisterState& s) { events.push_back(s); });
        std::ofstream{dev / "ttyUSB1"};
        std::filesystem::remove(dev / "ttyUSB1");  // another device's node: nothing happens
        const auto pulled = std::chrono::steady_clock::now();
        std::filesystem::remove(device);
        plug->in = false;
        ASSERT_TRUE(waitUntil([&] { return !events.empty(); }, std::chrono::milliseconds(2000)));
        EXPECT_LT(std::chrono::steady_clock::now() - pulled, std::chrono::milliseconds(100));
        EXPECT_FALSE(events[0].online);
        EXPECT_FALSE(line->isOpen());
        EXPECT_EQ(logged.back(), "offline: " + device + " is gone; trying " + device + " again every second");

        std::ofstream{device};
        plug->in = true;
        ASSERT_TRUE(waitUntil([&] { return service->state().online; }, std::chrono::milliseconds(3000)));
        QCoreApplication::processEvents();
        if (restore) {
            ASSERT_TRUE(waitUntil([&] { return service->state().seq == 2; }));
            EXPECT_EQ(line->latched(), (std::vector<int>{0x21, 0x21}));
        } else {
            EXPECT_EQ(line->latched(), (std::vector<int>{0x21}));
            EXPECT_EQ(service->state().value, std::nullopt);
            EXPECT_EQ(service->state().seq, 1u);
        }
        service.reset();
        std::filesystem::remove(stateFile());
    }
}

// The node going while a transfer is on the wire: that change latches and is answered, and the
// device is looked at right after it, before the change queued behind it starts.
TEST_F(ServiceTest, ANodeGoneDuringATransferIsLookedAtBeforeTheNextOne)
{
    const std::filesystem::path dev = folder.path / "dev";
    std::filesystem::create_directories(dev);
    device = dev / "ttyUSB0";
    std::ofstream{device};
    make();
    ASSERT_TRUE(succeeded(service->start()));
    plug->duringDrain = [&] {
        std::filesystem::remove(device);
        line->receive("x");  // the drain goes round once more, running the loop with the news waiting
    };
    std::vector<RegisterService::Result> results;
    for (std::uint64_t v : {0x42u, 0x43u})
        service->submit(RegisterChange::wholeValue(v),
                        [&](const RegisterService::Result& r) { results.push_back(r); });
    ASSERT_TRUE(waitUntil([&] { return results.size() == 2; }));
    EXPECT_TRUE(succeeded(results[0].latched));
    EXPECT_EQ(results[0].state.value, 0x42u);
    ASSERT_FALSE(results[1].latched);
    EXPECT_NE(results[1].latched.error().why.find("offline"), std::string::npos)
        << results[1].latched.error().why;
    EXPECT_EQ(line->latched(), (std::vector<int>{0x42}));
    EXPECT_EQ(logged.back(), "offline: " + device + " is gone; trying " + device + " again every second");
}

TEST_F(ServiceTest, AMissingPortAtStartIsOfflineOtherFailuresAreReturned)
{
    plug->in = false;
    make();
    EXPECT_TRUE(succeeded(service->start()));
    EXPECT_FALSE(service->state().online);
    plug->in = true;
    EXPECT_TRUE(waitUntil([&] { return service->state().online; }, std::chrono::milliseconds(3000)));

    service.reset();
    make();
    line->failAt("rts", 1, SerialError(13, "Cannot open /dev/ttyUSB0: Permission denied"));
    const Expected<void> started = service->start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "Error 13: Cannot open /dev/ttyUSB0: Permission denied");
    EXPECT_FALSE(line->isOpen());
}

// Stopping lets the transfer on the wire latch and be answered; what waits is refused.
TEST_F(ServiceTest, StoppingInATransferFinishesItAndRefusesWhatIsQueued)
{
    make();
    ASSERT_TRUE(succeeded(service->start()));
    std::vector<std::string> order;
    plug->duringDrain = [&] {
        service->submit(RegisterChange::wholeValue(2), [&](const RegisterService::Result& r) {
            order.push_back(r.latched ? "queued latched" : "queued refused: " + r.latched.error().why);
        });
        service->stop([&] { order.push_back("stopped, DTR " + std::to_string(line->dtr())); });
    };
    service->submit(RegisterChange::wholeValue(1), [&](const RegisterService::Result& r) {
        order.push_back(r.latched ? "first latched " + std::to_string(*r.state.value) : "first refused");
    });
    ASSERT_TRUE(waitUntil([&] { return order.size() == 3; }));
    EXPECT_EQ(order, (std::vector<std::string>{"queued refused: the service is stopping", "first latched 1",
                                               "stopped, DTR 0"}));
    EXPECT_EQ(line->latched(), (std::vector<int>{1}));
    bool refused = false;
    service->submit(RegisterChange::wholeValue(3),
                    [&](const RegisterService::Result& r) { refused = !r.latched; });
    EXPECT_TRUE(refused);
}

TEST(StateFileTest, TheFolderAndEachPortsFile)
{
    const auto folderWith = [](const char* systemd, const char* xdg, const char* home) {
        const auto set = [](const char* name, const char* value) {
            value ? setenv(name, value, 1) : unsetenv(name);
        };
        set("STATE_DIRECTORY", systemd);
        set("XDG_STATE_HOME", xdg);
        set("HOME", home);
        return StateFile::folder();
    };
    const char* savedHome = std::getenv("HOME");
    const std::string home = savedHome ? savedHome : "";
    EXPECT_EQ(folderWith("/var/lib/tavolin:/var/lib/other", "/x", "/h"), "/var/lib/tavolin");
    EXPECT_EQ(folderWith(nullptr, "/x/state", "/h"), "/x/state/tavolin");
    EXPECT_EQ(folderWith(nullptr, nullptr, "/home/u"), "/home/u/.local/state/tavolin");
    EXPECT_EQ(folderWith(nullptr, "relative", "/home/u"), "/home/u/.local/state/tavolin");
    setenv("HOME", home.c_str(), 1);
    unsetenv("XDG_STATE_HOME");

    EXPECT_EQ(StateFile::forPort("/s", "/dev/ttyUSB0"), "/s/ttyUSB0.json");
    EXPECT_EQ(StateFile::forPort("/s", "/dev/serial/by-id/usb-FTDI_A5-if00"),
              "/s/serial_2Fby-id_2Fusb-FTDI_5FA5-if00.json");
    // Two devices never share a file; none escapes the folder.
    EXPECT_NE(StateFile::forPort("/s", "/dev/a_b"), StateFile::forPort("/s", "/dev/a/b"));
    EXPECT_EQ(StateFile::forPort("/s", "/dev/../../etc/passwd").parent_path(), "/s");
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
