/*
 * Runs the register driver against a simulated serial line and compares the line's call log, and
 * what its register latched, with expected sequences. A bit goes out as an RTS level and then one
 * 0xff byte as its clock; after the last bit the driver pumps the panel and reads what arrived,
 * and the fall of DTR latches the frame. Tests note the length of the log before a transfer and
 * look at what was added since. Pump callbacks re-enter or alter the driver in mid-transfer, and
 * planted failures stop it part way.
 */
#include "driver/register_driver.h"
#include "serial/serial_control.h"
#include "tests/fixtures/raises.h"
#include "tests/fixtures/scripted_panel.h"
#include "tests/fixtures/sim_line.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace {

const std::vector<std::string> kStartUpCalls = {"open /dev/ttyS0 115200,N,8,1", "rts 1", "dtr 1"};

// The driver over the real control and a simulated line, as the window wires it.
struct Rig {
    // Borrowed, as comm owns the line. It is declared first because members are initialised in
    // declaration order: l.get() has to run before std::move(l) empties the pointer.
    SimLine* line;
    SerialControl comm;
    ScriptedPanel panel;
    RegisterDriver driver;

    explicit Rig(SimLine::Options o = {}) : Rig(std::make_unique<SimLine>(o)) {}
    explicit Rig(std::unique_ptr<SimLine> l)
        : line(l.get()), comm(std::move(l)), panel(*line), driver(comm, panel)
    {
    }

    // Bit b of the pattern becomes flag b, so 0x81 sets flags 0 and 7. Clearing first matters:
    // SetBit only adds, and the previous pattern's bits would otherwise remain.
    void setPattern(int pattern)
    {
        driver.ClearBits();
        for (int b = 0; b < 8; ++b)
            if (pattern & (1 << b))
                driver.SetBit(static_cast<std::int16_t>(b));
    }
    // The argument is a log length taken earlier, so it cannot exceed the present one.
    std::vector<std::string> callsSince(std::size_t from) const
    {
        return {line->calls().begin() + static_cast<long>(from), line->calls().end()};
    }
};

// The log of one whole eight-bit transfer. For 0xA5 the RTS levels are 1 0 1 0 0 1 0 1, each
// followed by its clock byte and the wait for it to leave. The drain argument is the receive phase
// after the last bit, not the "drain" call made for each byte; with kQuietDrain the log has 1 + 24
// + 3 + 1 = 29 entries.
std::vector<std::string> transferCalls(int pattern, const std::vector<std::string>& drain)
{
    std::vector<std::string> calls{"dtr 1"};
    for (int b = 7; b >= 0; --b) {
        calls.push_back(pattern & (1 << b) ? "rts 1" : "rts 0");
        calls.push_back("write ff");
        calls.push_back("drain");
    }
    calls.insert(calls.end(), drain.begin(), drain.end());
    calls.push_back("dtr 0");
    return calls;
}

// One pass of the receive loop: pump the panel, read, then ask how many bytes still wait. A count
// of 0 ends the loop, so a quiet line still gets one pass.
const std::vector<std::string> kQuietDrain = {"pump", "read", "count"};

}  // namespace

TEST(StartUp, ClearsThenOpensThenRaisesTheLines)
{
    Rig rig;
    // Red beforehand, so that the button-face check below proves a repaint.
    rig.panel.colours.fill(Colour::kRed);
    rig.driver.StartUp();
    EXPECT_EQ(rig.line->calls(), kStartUpCalls);
    EXPECT_EQ(rig.driver.bitFlags(), BitFlags{});
    EXPECT_EQ(rig.panel.paints, 8);
    for (std::uint32_t c : rig.panel.colours)
        EXPECT_EQ(c, Colour::kButtonFace);
    EXPECT_TRUE(rig.line->rts());
    EXPECT_TRUE(rig.line->dtr());
}

TEST(StartUp, AFailingStepStopsEveryLaterOne)
{
    struct Case {
        const char* op;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"open", {"open /dev/ttyS0 115200,N,8,1 FAILED"}},
        {"rts", {"open /dev/ttyS0 115200,N,8,1", "rts 1 FAILED"}},
        {"dtr", {"open /dev/ttyS0 115200,N,8,1", "rts 1", "dtr 1 FAILED"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op);
        Rig rig;
        // The 1 picks the first call of that kind. A failed call is still logged, marked FAILED,
        // so each expected log ends with it.
        rig.line->failAt(c.op, 1, SerialError(42, std::string("no ") + c.op));
        EXPECT_TRUE(raisesSerialError([&] { rig.driver.StartUp(); }, 42, {std::string("no ") + c.op}));
        EXPECT_EQ(rig.line->calls(), c.calls);
    }
}

TEST(Bits, SetRepeatsHarmlesslyAndClearLeavesTheLineAlone)
{
    Rig rig;
    rig.driver.StartUp();
    const std::size_t before = rig.line->calls().size();
    rig.driver.SetBit(3);
    rig.driver.SetBit(3);
    // A set flag is held as -1, not 1.
    EXPECT_EQ(rig.driver.bitFlags(), (BitFlags{0, 0, 0, -1, 0, 0, 0, 0}));
    EXPECT_EQ(rig.panel.colours[3], Colour::kRed);
    EXPECT_EQ(rig.panel.colours[2], Colour::kButtonFace);
    rig.driver.ClearBits();
    rig.driver.ClearBits();
    EXPECT_EQ(rig.driver.bitFlags(), BitFlags{});
    for (std::uint32_t c : rig.panel.colours)
        EXPECT_EQ(c, Colour::kButtonFace);
    EXPECT_EQ(rig.line->calls().size(), before);
    EXPECT_TRUE(rig.line->rts());
    EXPECT_TRUE(rig.line->dtr());
}

TEST(Transfer, EveryPatternReachesTheRegisterMostSignificantBitFirst)
{
    Rig rig;
    rig.driver.StartUp();
    for (int pattern = 0; pattern < 256; ++pattern) {
        SCOPED_TRACE(pattern);
        rig.setPattern(pattern);
        const std::size_t callsBefore = rig.line->calls().size();
        const std::size_t bytesBefore = rig.line->written().size();
        const std::size_t edgesBefore = rig.line->clockEdges().size();
        // Counts falls as well as rises; the slice of level changes below starts here.
        const std::size_t risesBefore = rig.line->dtrChanges().size();

        rig.driver.ComPortOut();

        EXPECT_EQ(rig.callsSince(callsBefore), transferCalls(pattern, kQuietDrain));
        EXPECT_EQ(rig.line->written().substr(bytesBefore), std::string(8, '\xff'));
        const auto edges = rig.line->clockEdges();
        ASSERT_EQ(edges.size() - edgesBefore, 8u);
        for (std::size_t i = edgesBefore; i < edges.size(); ++i)
            EXPECT_TRUE(edges[i].dtr);
        EXPECT_EQ(rig.line->latched().back(), pattern);
        EXPECT_FALSE(rig.line->dtr());
        // RTS stays where the last bit sent, bit 0, left it.
        EXPECT_EQ(rig.line->rts(), (pattern & 1) != 0);
        // Start-up leaves DTR up: only later transfers raise it.
        const auto& dtr = rig.line->dtrChanges();
        const std::vector<SimLine::Level> changes(dtr.begin() + static_cast<long>(risesBefore), dtr.end());
        // The call log holds requests, this list only real changes of level. Pattern 0 runs first,
        // so its "dtr 1" changes nothing and the fall stands alone.
        ASSERT_EQ(changes.size(), pattern == 0 ? 1u : 2u);
        EXPECT_FALSE(changes.back().asserted);
    }
    EXPECT_EQ(rig.line->latched().size(), 256u);
}

TEST(Transfer, ALineThatOnlyQueuesLatchesTheWrongData)
{
    // Without waiting for each byte to leave, RTS moves on under queued clock bytes.
    Rig rig(SimLine::Options{.drainWaits = false});
    rig.driver.StartUp();
    int right = 0;
    // Each pattern mixes zeros and ones, so RTS has to move within the frame.
    for (int pattern : {0x01, 0x80, 0xA5, 0x5A, 0x3C}) {
        rig.setPattern(pattern);
        rig.driver.ComPortOut();
        right += rig.line->latched().back() == pattern;
    }
    EXPECT_EQ(right, 0);
}

TEST(Drain, PumpsAndReadsUntilNothingIsWaiting)
{
    struct Case {
        const char* name;
        // Keyed by the number of the pump that brings the bytes, counted from 1.
        std::map<int, std::string> arrivals;
        std::size_t readChunk;
        int passes;
    };
    // With one byte read per pass, the bytes spread over three pumps leave 1, 2, 3, 2, 1 and 0
    // waiting after passes 1 to 6. In the last case the count is 0 after pass 2, so the pump
    // numbered 5 is not reached in this transfer.
    const Case cases[] = {
        {"nothing received", {}, 1024, 1},
        {"one burst, one read", {{1, "xyz"}}, 1024, 1},
        {"one burst, read a byte at a time", {{1, "xyz"}}, 1, 3},
        {"data over several pumps", {{1, "ab"}, {2, "cd"}, {3, "ef"}}, 1, 6},
        {"data after the count reached 0 waits", {{1, "ab"}, {5, "c"}}, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(SimLine::Options{.readChunk = c.readChunk});
        rig.driver.StartUp();
        rig.panel.arrivals = c.arrivals;
        const std::size_t before = rig.line->calls().size();
        rig.driver.ComPortOut();
        std::vector<std::string> drain;
        for (int i = 0; i < c.passes; ++i)
            drain.insert(drain.end(), kQuietDrain.begin(), kQuietDrain.end());
        EXPECT_EQ(rig.callsSince(before), transferCalls(0, drain));
        EXPECT_EQ(rig.panel.pumps, c.passes);
    }
}

TEST(Drain, ANestedTransferCompletesInsideTheOuterOne)
{
    Rig rig;
    rig.driver.StartUp();
    rig.setPattern(0xC3);
    // Pumps are numbered across nested transfers: the inner one is number 2 and does not nest
    // again.
    rig.panel.onPump = [&](int pump) {
        if (pump == 1)
            rig.driver.ComPortOut();
    };
    const std::size_t before = rig.line->calls().size();
    rig.driver.ComPortOut();

    std::vector<std::string> expected = transferCalls(0xC3, {"pump"});
    expected.pop_back();  // the outer DTR fall comes last
    for (const std::string& c : transferCalls(0xC3, kQuietDrain))
        expected.push_back(c);
    // The outer transfer resumes after its pump with its own read and count. Its "dtr 0" finds DTR
    // already down and latches nothing more.
    for (const char* c : {"read", "count", "dtr 0"})
        expected.push_back(c);
    EXPECT_EQ(rig.callsSince(before), expected);
    // DTR stays up from the outer start to the nested end: one frame of sixteen clocks,
    // latched once, at the nested transfer's fall.
    EXPECT_EQ(rig.line->clockEdges().size(), 16u);
    // Sixteen bits went in and the register keeps the last eight, hence 0xC3 and not 0xC3C3.
    EXPECT_EQ(rig.line->latched(), std::vector<int>{0xC3});
}

TEST(Drain, FlagsChangedDuringThePumpGoWithTheNextTransfer)
{
    Rig rig;
    rig.driver.StartUp();
    rig.setPattern(0x0F);
    // The pump runs after all eight bits are clocked out but before DTR falls, so new flags cannot
    // alter the frame under way.
    rig.panel.onPump = [&](int pump) {
        if (pump == 1) {
            rig.driver.ClearBits();
            rig.driver.SetBit(7);
        }
    };
    rig.driver.ComPortOut();
    EXPECT_EQ(rig.line->latched().back(), 0x0F);
    EXPECT_TRUE(rig.line->rts());  // bit 0 of the pattern that was sent
    rig.driver.ComPortOut();
    EXPECT_EQ(rig.line->latched().back(), 0x80);
}

TEST(Drain, AWindowClosedDuringThePumpEndsTheTransfer)
{
    // Closed in the outer pump, and closed inside a nested transfer's pump.
    for (bool nested : {false, true}) {
        SCOPED_TRACE(nested ? "nested" : "outer");
        Rig rig;
        rig.driver.StartUp();
        rig.panel.arrivals = {{1, "still arriving"}};
        // In the nested case pump 1 starts the inner transfer, and pump 2, inside it, closes the
        // window.
        rig.panel.onPump = [&](int pump) {
            if (nested && pump == 1)
                rig.driver.ComPortOut();
            else
                rig.panel.windowOpen = false;
        };
        const std::size_t before = rig.line->calls().size();
        rig.driver.ComPortOut();
        // No read or count follows the pump although bytes are waiting: a closed window ends the
        // loop, but DTR still falls.
        std::vector<std::string> expected = transferCalls(0, {"pump"});
        if (nested) {
            expected.pop_back();
            for (const std::string& c : transferCalls(0, {"pump"}))
                expected.push_back(c);
            expected.push_back("dtr 0");
        }
        EXPECT_EQ(rig.callsSince(before), expected);
        EXPECT_FALSE(rig.line->dtr());
    }
}

TEST(Transfer, AFailedWriteStopsTheTransferThere)
{
    Rig rig;
    rig.driver.StartUp();
    rig.setPattern(0xFF);
    rig.line->failAt("write", 4, SerialError(5, "Cannot write to /dev/ttyS0: Input/output error"));
    const std::size_t before = rig.line->calls().size();
    // The error keeps its code and its first sentence; the state of the register is added to the
    // text.
    EXPECT_TRUE(raisesSerialError([&] { rig.driver.ComPortOut(); }, 5,
                                  {"Cannot write to /dev/ttyS0: Input/output error. DTR is left high, so the "
                                   "register keeps its last complete pattern"}));
    std::vector<std::string> expected = transferCalls(0xFF, {});
    expected.resize(1 + 3 * 3 + 1);  // dtr, three whole bits, the fourth RTS
    expected.push_back("write ff FAILED");
    expected.push_back("hangup 0");  // the close leaves DTR up: half a pattern never latches
    EXPECT_EQ(rig.callsSince(before), expected);
    EXPECT_TRUE(rig.line->dtr());
    // The write failed before the receive loop began.
    EXPECT_EQ(rig.panel.pumps, 0);
    // Another close must not drop DTR either, as a fall would latch a frame of only three complete
    // bits.
    rig.line->close();
    EXPECT_TRUE(rig.line->dtr());
    EXPECT_TRUE(rig.line->latched().empty());
}

TEST(RegisterModel, RtsMustHoldStillThroughEachClockPulse)
{
    // For each bit: RTS first at the wrong level, then at the bit's own, moved at the given
    // time after the clock byte was written (negative: before it); the start bit lasts 8.68 us.
    struct Case {
        const char* name;
        SimLine::Time moveAt;
        int latched;
    };
    using std::chrono::microseconds;
    const Case cases[] = {
        {"before the pulse", microseconds(-1), 0xA5},
        {"inside the pulse", microseconds(3), SimLine::kUnsettled},
        {"after the pulse: too late, the complement", microseconds(9), 0x5A},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimLine line;
        line.open("/dev/ttyS0", LineSettings::parse("115200,N,8,1"));
        for (int b = 7; b >= 0; --b) {
            const bool bit = (0xA5 >> b) & 1;
            // Starting at the opposite level makes RTS move for every bit, even between equal
            // neighbours.
            line.setRts(!bit);
            // Only the sign of a negative time counts: RTS is set before the write, with no wait.
            if (c.moveAt.count() < 0)
                line.setRts(bit);
            // The data bits of 0xff and the stop bit sit at the idle level, so the start bit is
            // the only pulse. At 115200 baud it lasts 1/115200 s, so 3 us falls inside it and 9 us
            // after it.
            line.write("\xff");
            if (c.moveAt.count() >= 0) {
                line.idle(c.moveAt);
                line.setRts(bit);
            }
            line.drain();
        }
        // The fall latches. Nothing here raises DTR, so the test relies on open leaving it up.
        line.setDtr(false);
        EXPECT_EQ(line.latched(), std::vector<int>{c.latched});
    }
}

TEST(Transfer, AValueOfAnyWidthShiftsOutInOneFrame)
{
    struct Case {
        std::uint64_t value;
        int bits;
    };
    const Case cases[] = {{0xA5, 8}, {0xBEEF, 16}, {1, 1}, {0, 1}, {0x15, 5}, {0x8000000000000001, 64}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        Rig rig;
        rig.driver.StartUp();
        rig.driver.sendValue(c.value, c.bits);
        EXPECT_EQ(rig.line->written(), std::string(c.bits, '\xff'));
        const auto edges = rig.line->clockEdges();
        ASSERT_EQ(edges.size(), static_cast<std::size_t>(c.bits));
        std::uint64_t shifted = 0;
        for (const auto& e : edges) {
            EXPECT_TRUE(e.dtr && e.rtsSteady);
            // Rebuilds the value from the first edge down: 0x15 in 5 bits arrives as 1 0 1 0 1 and
            // grows 1, 2, 5, 10, 21.
            shifted = shifted << 1 | e.rts;
        }
        EXPECT_EQ(shifted, c.value);
        EXPECT_EQ(rig.line->dtrChanges().back().asserted, false);  // one fall, at the end
        EXPECT_EQ(rig.line->calls().back(), "dtr 0");
    }
}

TEST(Transfer, ItIsUnderWayThroughItsPumpNestedOnesIncludedAndOverAfterAnError)
{
    Rig rig;
    rig.driver.StartUp();
    std::vector<bool> seen;
    rig.panel.onPump = [&](int pump) {
        // Sampled before nesting, so the two entries come from the outer pump and the inner one.
        seen.push_back(rig.driver.transferring());
        if (pump == 1)
            rig.driver.ComPortOut();
    };
    rig.driver.ComPortOut();
    EXPECT_EQ(seen, (std::vector<bool>{true, true}));
    EXPECT_FALSE(rig.driver.transferring());
    // Writes are counted over the line's whole life: the two transfers above made 16, so the 20th
    // is the fourth byte of the next one.
    rig.line->failAt("write", 20, SerialError(5, "Cannot write to /dev/ttyS0: Input/output error"));
    EXPECT_THROW(rig.driver.ComPortOut(), SerialError);
    EXPECT_FALSE(rig.driver.transferring());
}
