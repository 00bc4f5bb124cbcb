// The register's queue over the simulated line: order, answers after their own latch,
// the state file and restore, unplug and replug, and stopping.
#include "service/register_service.h"
#include "service/state_file.h"
#include "tests/service/service_fixture.h"

#include <fstream>
#include <gtest/gtest.h>
#include <QScopeGuard>
#include <sys/inotify.h>

namespace {

struct ServiceTest : ::testing::Test {
    TempFolder folder;
    std::shared_ptr<UnpluggableLine::Plug> plug = std::make_shared<UnpluggableLine::Plug>();
    UnpluggableLine* line = nullptr;
    std::vector<std::string> logged;
    std::unique_ptr<RegisterService> service;
    std::string device = "/dev/ttyUSB0";  // the simulated line opens whatever is named

    void make(bool restore = true, int bits = 8)
    {
        auto owned = std::make_unique<UnpluggableLine>(plug, SimLine::Options{.registerBits = bits});
        line = owned.get();
        service = std::make_unique<RegisterService>(
            std::move(owned),
            RegisterService::Options{device, "115200,N,8,1", bits, restore, folder.path,
                                     [this](const std::string& l) { logged.push_back(l); }});
    }
    std::filesystem::path stateFile() const { return StateFile::forPort(folder.path, device); }

    // Submits and waits for the answer.
    RegisterService::Result change(const RegisterChange& c)
    {
        std::optional<RegisterService::Result> result;
        service->submit(c, [&](const RegisterService::Result& r) { result = r; });
        EXPECT_TRUE(waitUntil([&] { return result.has_value(); }));
        return result.value_or(RegisterService::Result{});
    }
};

}  // namespace

TEST_F(ServiceTest, ChangesLatchInOrderEachAnsweredAfterItsOwnLatch)
{
    make();
    ASSERT_EQ(service->start(), std::nullopt);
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
            EXPECT_FALSE(r.error);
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
    ASSERT_EQ(service->start(), std::nullopt);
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
    ASSERT_EQ(service->start(), std::nullopt);
    change(RegisterChange::wholeValue(0x5A));
    service.reset();
    std::ifstream file(stateFile());
    std::string text((std::istreambuf_iterator<char>(file)), {});
    EXPECT_NE(text.find("\"value\":\"90\""), std::string::npos) << text;

    make();
    ASSERT_EQ(service->start(), std::nullopt);
    EXPECT_EQ(service->state().value, 0x5Au);  // known before the restore latches it
    ASSERT_TRUE(waitUntil([&] { return service->state().seq == 1; }));
    EXPECT_EQ(line->latched(), (std::vector<int>{0x5A}));
    // A PATCH works on the restored value.
    EXPECT_EQ(change(RegisterChange::someBits(0x1, 0)).state.value, 0x5Bu);

    // Without restore nothing is sent and nothing is known.
    service.reset();
    make(false);
    ASSERT_EQ(service->start(), std::nullopt);
    QCoreApplication::processEvents();
    EXPECT_EQ(service->state().value, std::nullopt);
    EXPECT_EQ(service->state().seq, 0u);
    EXPECT_TRUE(line->latched().empty());
    EXPECT_EQ(change(RegisterChange::someBits(0x2, 0)).state.value, 0x2u);  // unknown counts as 0
}

// The answer never waits for the disk: the file still holds the value before while a change
// is answered and published, a burst is written once, with its last value, when the queue
// is empty, and the port going away or a stop writes what is not saved yet.
TEST_F(ServiceTest, TheStateFileIsSavedAfterTheAnswerOnceForABurst)
{
    const auto saved = [&] {
        std::string why;
        return StateFile::load(stateFile(), 8, &why);
    };
    // Each save renames a new file over the old one.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    const auto closeWatch = qScopeGuard([&] { ::close(watch); });
    ASSERT_GE(::inotify_add_watch(watch, folder.path.c_str(), IN_MOVED_TO), 0);
    const auto saves = [&] {
        for (int i = 0; i < 10; ++i)
            QCoreApplication::processEvents();
        int n = 0;
        alignas(inotify_event) char buffer[4096];
        for (ssize_t got; (got = ::read(watch, buffer, sizeof buffer)) > 0;)
            for (ssize_t at = 0; at < got; ++n)
                at += static_cast<ssize_t>(sizeof(inotify_event) +
                                           reinterpret_cast<const inotify_event*>(buffer + at)->len);
        return n;
    };
    using Values = std::vector<std::optional<std::uint64_t>>;
    make();
    ASSERT_EQ(service->start(), std::nullopt);
    change(RegisterChange::wholeValue(0x11));
    ASSERT_TRUE(waitUntil([&] { return saved() == 0x11u; }));
    EXPECT_EQ(saves(), 1);

    Values atAnswers, atEvents;
    QObject::connect(service.get(), &RegisterService::stateChanged, [&] { atEvents.push_back(saved()); });
    for (std::uint64_t v : {0x22u, 0x33u, 0x44u, 0x55u})
        service->submit(RegisterChange::wholeValue(v), [&](const RegisterService::Result& r) {
            EXPECT_FALSE(r.error);
            atAnswers.push_back(saved());
        });
    ASSERT_TRUE(waitUntil([&] { return atAnswers.size() == 4; }));
    EXPECT_EQ(atAnswers, Values(4, 0x11u));
    EXPECT_EQ(atEvents, Values(4, 0x11u));
    ASSERT_TRUE(waitUntil([&] { return saved() == 0x55u; }));
    EXPECT_EQ(saves(), 1) << "the burst was saved more than once";
    change(RegisterChange::wholeValue(0x55));
    EXPECT_EQ(saves(), 0) << "the same value was written again";

    // Latched, then the port fails in the transfer queued right behind it: saved as it goes,
    // before the event that says so.
    atEvents.clear();
    bool failed = false;
    service->submit(RegisterChange::wholeValue(0x66), [&](const RegisterService::Result& r) {
        EXPECT_FALSE(r.error);
        plug->duringDrain = [&] { plug->in = false; };
        service->submit(RegisterChange::wholeValue(0x77),
                        [&](const RegisterService::Result& r) { failed = bool(r.error); });
    });
    ASSERT_TRUE(waitUntil([&] { return !service->state().online; }));
    EXPECT_TRUE(failed);
    EXPECT_EQ(atEvents, (Values{0x55u, 0x66u}));  // at 0x66's latch, then at going offline
    EXPECT_EQ(saves(), 1);

    // Back (the restore latches 0x66 again, nothing to save), then stopped from within an
    // answer, before the event loop has run: saved before the stop is reported.
    plug->in = true;
    ASSERT_TRUE(waitUntil([&] { return service->state().online && service->state().seq == 8; },
                          std::chrono::milliseconds(3000)));
    std::optional<std::uint64_t> atStop;
    bool stopped = false;
    service->submit(RegisterChange::wholeValue(0x88), [&](const RegisterService::Result& r) {
        EXPECT_FALSE(r.error);
        EXPECT_EQ(saved(), 0x66u);
        service->stop([&] {
            atStop = saved();
            stopped = true;
        });
    });
    ASSERT_TRUE(waitUntil([&] { return stopped; }));
    EXPECT_EQ(atStop, 0x88u);
}

// Changes that never let the queue empty are still saved, a second late.
TEST_F(ServiceTest, AnEndlessStreamOfChangesIsSavedAtMostASecondLate)
{
    make();
    ASSERT_EQ(service->start(), std::nullopt);
    std::uint64_t sent = 0;
    std::function<void()> submitOne = [&] {
        service->submit(RegisterChange::wholeValue(++sent & 0xFF), [&](const RegisterService::Result& r) {
            if (!r.error)
                submitOne();  // two always waiting
        });
    };
    submitOne();
    submitOne();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(
        waitUntil([&] { return std::filesystem::exists(stateFile()); }, std::chrono::milliseconds(2500)));
    const auto after = std::chrono::steady_clock::now() - start;
    EXPECT_GE(after, std::chrono::milliseconds(900));
    EXPECT_LT(after, std::chrono::milliseconds(2000));
    EXPECT_GT(sent, 20u) << "the stream stalled";
    bool stopped = false;
    service->stop([&] { stopped = true; });
    ASSERT_TRUE(waitUntil([&] { return stopped; }));
}

TEST_F(ServiceTest, AStateFileThatMakesNoSenseIsReportedAndCountsAsNothingLatched)
{
    const std::pair<const char*, const char*> cases[] = {
        {"not json", "holds no value"},
        {"{\"value\": 165}", "holds no value"},  // a number, not the digits this service writes
        {"{\"value\": \"-1\"}", "holds no value"},
        {"{\"value\": \"256\"}", "holds 256, which does not fit in 8 bits"},
    };
    for (const auto& [content, why] : cases) {
        SCOPED_TRACE(content);
        std::filesystem::create_directories(folder.path);
        std::ofstream(stateFile()) << content;
        logged.clear();
        make();
        ASSERT_EQ(service->start(), std::nullopt);
        EXPECT_EQ(service->state().value, std::nullopt);
        ASSERT_FALSE(logged.empty());
        EXPECT_NE(logged.front().find(why), std::string::npos) << logged.front();
        EXPECT_EQ(
            std::count_if(logged.begin(), logged.end(),
                          [](const std::string& l) { return l.find("remembered") != std::string::npos; }),
            1);
        QCoreApplication::processEvents();
        EXPECT_TRUE(line->latched().empty());
        service.reset();
    }
}

TEST_F(ServiceTest, AnUnpluggedPortGoesOfflineAndComesBackWithTheLastValue)
{
    make();
    ASSERT_EQ(service->start(), std::nullopt);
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
        ASSERT_TRUE(r.error);
        EXPECT_FALSE(r.state.online);
        EXPECT_EQ(r.state.value, 0x33u);
    }
    EXPECT_NE(results[0].error->find("failed during the transfer"), std::string::npos);
    EXPECT_FALSE(line->isOpen());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(events[0].online);
    // Offline: answered at once, nothing queued.
    const RegisterService::Result refused = change(RegisterChange::wholeValue(1));
    ASSERT_TRUE(refused.error);
    EXPECT_NE(refused.error->find("offline"), std::string::npos);

    // Back: the retry opens it, and the last value is sent again.
    const int opens = line->count("open");
    plug->in = true;
    ASSERT_TRUE(waitUntil([&] { return service->state().online && service->state().seq == 2; },
                          std::chrono::milliseconds(3000)));
    EXPECT_GT(line->count("open"), opens);
    EXPECT_EQ(line->latched().back(), 0x33);
    ASSERT_GE(events.size(), 3u);
    EXPECT_TRUE(events[1].online);
    EXPECT_EQ(events[2].seq, 2u);
    EXPECT_EQ(change(RegisterChange::wholeValue(0x66)).state.value, 0x66u);
}

// Nothing is being sent when the cable goes: its node leaving the folder is enough. Back,
// the last value is sent again, or with restore off nothing is, and nothing is known.
TEST_F(ServiceTest, AnIdlePortWhoseNodeGoesIsOfflineAtOnce)
{
    const std::filesystem::path dev = folder.path / "dev";
    std::filesystem::create_directories(dev);
    device = dev / "ttyUSB0";
    for (const bool restore : {true, false}) {
        SCOPED_TRACE(restore ? "restore" : "no restore");
        std::ofstream{device};
        make(restore);
        ASSERT_EQ(service->start(), std::nullopt);
        change(RegisterChange::wholeValue(0x21));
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

TEST_F(ServiceTest, AMissingPortAtStartIsOfflineOtherFailuresAreReturned)
{
    plug->in = false;
    make();
    EXPECT_EQ(service->start(), std::nullopt);
    EXPECT_FALSE(service->state().online);
    plug->in = true;
    EXPECT_TRUE(waitUntil([&] { return service->state().online; }, std::chrono::milliseconds(3000)));

    service.reset();
    make();
    line->failAt("rts", 1, SerialError(13, "Cannot open /dev/ttyUSB0: Permission denied"));
    EXPECT_EQ(service->start(), "Error 13: Cannot open /dev/ttyUSB0: Permission denied");
    EXPECT_FALSE(line->isOpen());
}

// Stopping lets the transfer on the wire latch and be answered; what waits is refused.
TEST_F(ServiceTest, StoppingInATransferFinishesItAndRefusesWhatIsQueued)
{
    make();
    ASSERT_EQ(service->start(), std::nullopt);
    std::vector<std::string> order;
    plug->duringDrain = [&] {
        service->submit(RegisterChange::wholeValue(2), [&](const RegisterService::Result& r) {
            order.push_back(r.error ? "queued refused: " + *r.error : "queued latched");
        });
        service->stop([&] { order.push_back("stopped, DTR " + std::to_string(line->dtr())); });
    };
    service->submit(RegisterChange::wholeValue(1), [&](const RegisterService::Result& r) {
        order.push_back(r.error ? "first refused" : "first latched " + std::to_string(*r.state.value));
    });
    ASSERT_TRUE(waitUntil([&] { return order.size() == 3; }));
    EXPECT_EQ(order, (std::vector<std::string>{"queued refused: the service is stopping", "first latched 1",
                                               "stopped, DTR 0"}));
    EXPECT_EQ(line->latched(), (std::vector<int>{1}));
    bool refused = false;
    service->submit(RegisterChange::wholeValue(3),
                    [&](const RegisterService::Result& r) { refused = bool(r.error); });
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
