// Termination signals against the driver: held while the clocks run, acted on once the
// outermost transfer has ended with DTR low; and --send's wait for input ends at once.
#include "app/program.h"
#include "app/termination.h"
#include "driver/register_driver.h"
#include "serial/serial_control.h"
#include "tests/fixtures/scripted_panel.h"
#include "tests/fixtures/sim_line.h"

#include <csignal>
#include <gtest/gtest.h>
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
