// Termination signals against the driver: held while the clocks run, acted on once the
// outermost transfer has ended with DTR low; --send's wait for input ends at once; and a
// start that waits on anything ends at once too.
#include "app/entry.h"
#include "app/program.h"
#include "app/termination.h"
#include "driver/register_driver.h"
#include "serial/serial_control.h"
#include "tests/fixtures/scripted_panel.h"
#include "tests/fixtures/sim_line.h"

#include <csignal>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// What the signal action saw: which signal, and the line at that moment.
struct SignalSeen {
    int signal = 0;
    int actions = 0;
    bool dtr = true;
    std::vector<int> latched;
    SimLine* line = nullptr;
} seen;

void recordSignal(int signal)
{
    seen.signal = signal;
    ++seen.actions;
    seen.dtr = seen.line->dtr();
    seen.latched = seen.line->latched();
}

// A line whose nth write raises the signal, as a Ctrl-C in the middle of the clocks.
struct SignalAtWrite : SimLine {
    int signal, nth;
    SignalAtWrite(int s, int n) : signal(s), nth(n) {}
    void write(std::string_view bytes) override
    {
        SimLine::write(bytes);
        if (count("write") == nth)
            std::raise(signal);
    }
};

// A face as the window and --send are: the drain stops while a signal is pending, and
// the signal is acted on after a transfer only when no outer one is still running.
struct Face {
    SimLine* line;
    SerialControl comm;
    ScriptedPanel panel;
    RegisterDriver driver;

    explicit Face(std::unique_ptr<SimLine> l = std::make_unique<SimLine>())
        : line(l.get()), comm(std::move(l)), panel(*line), driver(comm, panel)
    {
        seen = SignalSeen();
        seen.line = line;
        panel.windowOpen = true;
        driver.StartUp();
    }
    void send(int pattern)
    {
        driver.ClearBits();
        for (int b = 0; b < 8; ++b)
            if (pattern & (1 << b))
                driver.SetBit(static_cast<std::int16_t>(b));
        transfer();
    }
    void transfer()
    {
        driver.ComPortOut();
        if (!driver.transferring())
            Termination::actOnPending(recordSignal);
    }
};

struct TerminationTest : ::testing::Test {
    static void SetUpTestSuite() { Termination::block(); }
    void SetUp() override
    {
        while (Termination::actOnPending([](int) {})) {
        }
    }
};

}  // namespace

TEST_F(TerminationTest, ASignalDuringTheClocksWaitsUntilDtrIsLow)
{
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        Face face(std::make_unique<SignalAtWrite>(signal, 4));
        face.panel.onPump = [&](int) { face.panel.windowOpen = !Termination::pending(); };
        face.send(0xA5);
        EXPECT_EQ(seen.actions, 1);
        EXPECT_EQ(seen.signal, signal);
        EXPECT_FALSE(seen.dtr);
        EXPECT_EQ(seen.latched, std::vector<int>{0xA5});
        EXPECT_EQ(face.line->count("write"), 8);
        EXPECT_EQ(face.line->count("read"), 0);  // the drain stopped at its pump
    }
}

TEST_F(TerminationTest, ASignalDuringTheDrainEndsItAndANestedTransferWaitsForTheOuter)
{
    for (bool nested : {false, true}) {
        SCOPED_TRACE(nested ? "nested" : "outer");
        Face face;
        face.panel.arrivals = {{1, "still"}, {2, "arriving"}, {3, "more"}};
        face.panel.onPump = [&](int pump) {
            if (nested && pump == 1)
                face.transfer();  // its pump is the second, where the signal comes
            else if (pump == (nested ? 2 : 1))
                std::raise(SIGTERM);
            face.panel.windowOpen = !Termination::pending();
        };
        face.transfer();
        EXPECT_EQ(seen.actions, 1);
        EXPECT_FALSE(seen.dtr);
        EXPECT_EQ(face.line->count("read"), 0);  // each drain stopped at the pump, as for a closed window
        EXPECT_EQ(face.line->calls().back(), "dtr 0");
    }
}

TEST_F(TerminationTest, NothingPendingNothingDone)
{
    Face face;
    face.send(1);
    face.send(2);
    EXPECT_EQ(seen.actions, 0);
    EXPECT_EQ(face.line->latched(), (std::vector<int>{1, 2}));
}

// --send waiting on standard input between two values: a signal ends it at once, by the
// signal, after the value before it has latched.
TEST(TerminationWhileWaiting, SendEndsAtOnceBySignal)
{
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        int input[2], latched[2];
        ASSERT_EQ(pipe(input), 0);
        ASSERT_EQ(pipe(latched), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            Termination::block();
            dup2(input[0], STDIN_FILENO);
            close(input[1]);
            struct Reporting : SimLine {
                int fd;
                explicit Reporting(int f) : fd(f) {}
                void setDtr(bool asserted) override
                {
                    SimLine::setDtr(asserted);
                    if (!asserted)
                        (void)!::write(fd, "L", 1);
                }
            };
            char arg0[] = "tavolin", arg1[] = "--send", arg2[] = "-";
            char* argv[] = {arg0, arg1, arg2, nullptr};
            int argc = 3;
            _exit(runTavolin(argc, argv, std::make_unique<Reporting>(latched[1])));
        }
        close(input[0]);
        close(latched[1]);
        ASSERT_EQ(::write(input[1], "5\n", 2), 2);
        char c = 0;
        EXPECT_EQ(::read(latched[0], &c, 1), 1);  // the first value latched; now it waits
        usleep(50'000);
        kill(child, signal);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
        close(input[1]);
        close(latched[0]);
    }
}

namespace {

// A child process that runs a start, the pipes between it and the test, and how it ended.
struct StartingChild {
    int toChild[2] = {-1, -1}, fromChild[2] = {-1, -1};
    pid_t pid = -1;

    template <class F> explicit StartingChild(F start)
    {
        if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0)
            return;
        pid = ::fork();
        if (pid == 0) {
            ::close(toChild[1]);
            ::close(fromChild[0]);
            _exit(start(toChild[0], fromChild[1]));
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
    }
    ~StartingChild()
    {
        ::close(toChild[1]);
        ::close(fromChild[0]);
        if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // What the child wrote, up to its end or the marker.
    std::string read(char until = '\0')
    {
        std::string seen;
        for (char c; ::read(fromChild[0], &c, 1) == 1;) {
            seen += c;
            if (c == until)
                break;
        }
        return seen;
    }
    void tell(char c) { (void)!::write(toChild[1], &c, 1); }
    int status()
    {
        int s = 0;
        return ::waitpid(pid, &s, 0) == pid ? s : -1;
    }
};

void say(int fd, const char* what)
{
    (void)!::write(fd, what, std::strlen(what));
}

char await(int fd)
{
    char c = 0;
    return ::read(fd, &c, 1) == 1 ? c : '\0';
}

bool endedBy(int status, int signal)
{
    return WIFSIGNALED(status) && WTERMSIG(status) == signal;
}

}  // namespace

// A start waiting on something that never comes (here a pipe no one writes to) ends at once by
// SIGINT or SIGTERM; a SIGHUP is left to the face, which may take it for something else.
TEST(TerminationWhileStarting, AStartThatWaitsEndsBySignal)
{
    for (const std::vector<int>& sent :
         std::vector<std::vector<int>>{{SIGTERM}, {SIGINT}, {SIGHUP, SIGTERM}}) {
        SCOPED_TRACE(sent.front());
        StartingChild child([](int in, int out) {
            prepareProcess();
            say(out, "waiting\n");
            await(in);  // never answered
            return 0;
        });
        ASSERT_GT(child.pid, 0);
        ASSERT_EQ(child.read('\n'), "waiting\n");
        for (const int signal : sent)
            ::kill(child.pid, signal);
        EXPECT_TRUE(endedBy(child.status(), sent.back()));
    }
}

// Inside a hold (the port's start-up) the guard waits: the clocks run to their end, and the
// program ends by the signal right after.
TEST(TerminationWhileStarting, AHoldIsNeverCutAndTheSignalActsAfterIt)
{
    StartingChild child([](int in, int out) {
        prepareProcess();
        {
            const Termination::StartHold hold;
            say(out, "holding\n");
            await(in);  // the signal is pending by then
            say(out, "released\n");
        }
        await(in);  // never answered
        return 0;
    });
    ASSERT_GT(child.pid, 0);
    ASSERT_EQ(child.read('\n'), "holding\n");
    ::kill(child.pid, SIGTERM);
    child.tell('g');
    EXPECT_EQ(child.read('\n'), "released\n") << "the hold was cut short";
    EXPECT_TRUE(endedBy(child.status(), SIGTERM));
}

// Once a face takes the signals, the guard is gone: a signal waits for the face to look.
TEST(TerminationWhileStarting, AFaceThatTakesTheSignalsIsLeftToActOnThem)
{
    StartingChild child([](int in, int out) {
        prepareProcess();
        Termination::stopGuardingTheStart();
        say(out, "stopped\n");
        await(in);  // the signal is pending by then
        say(out, Termination::pending() ? "pending\n" : "none\n");
        Termination::actOnPending();
        return 0;
    });
    ASSERT_GT(child.pid, 0);
    ASSERT_EQ(child.read('\n'), "stopped\n");
    ::kill(child.pid, SIGTERM);
    child.tell('g');
    EXPECT_EQ(child.read('\n'), "pending\n");
    EXPECT_TRUE(endedBy(child.status(), SIGTERM));
}

// A FIFO given as the token file once held the start in its open forever, deaf to SIGTERM.
// Now the program ends at once: refused before the signal comes, or by it.
TEST(TerminationWhileStarting, AFifoAsTheTokenFileNeitherHoldsTheStartNorIgnoresSigterm)
{
    const std::string fifo =
        std::filesystem::temp_directory_path() / ("tavolin-token-fifo-" + std::to_string(getpid()));
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    StartingChild child([&](int, int out) {
        prepareProcess();
        ::dup2(out, STDERR_FILENO);
        std::string a0 = "tavolin", a1 = "--serve", a2 = "--token-file", a3 = fifo;
        char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
        int argc = 4;
        return runTavolin(argc, argv, std::make_unique<SimLine>());
    });
    ASSERT_GT(child.pid, 0);
    ::kill(child.pid, SIGTERM);
    const int status = child.status();
    const std::string told = child.read();
    EXPECT_TRUE(endedBy(status, SIGTERM) || (WIFEXITED(status) && WEXITSTATUS(status) == 2)) << status;
    if (WIFEXITED(status)) {
        EXPECT_NE(told.find("--token-file " + fifo + ": a FIFO, not a regular file holding a token"),
                  std::string::npos)
            << told;
    }
    std::filesystem::remove(fifo);
}
