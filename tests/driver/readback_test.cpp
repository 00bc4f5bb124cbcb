// The chain read back over the wire from its last register: the word before each transfer,
// what the comparisons make of it, and the chain's length.
#include "driver/chain_probe.h"
#include "driver/confirmer.h"
#include "driver/register_driver.h"
#include "serial/serial_control.h"
#include "tests/fixtures/sim_line.h"

#include <gtest/gtest.h>

namespace {

using Fault = ChainModel::Fault;

// Puts a RegisterDriver on a simulated serial line. comm owns the line, and the raw pointer is
// kept to look into the simulation. The order of the members matters: line has to be initialised
// before comm, since l.get() would give null once l has been moved from.
struct Rig {
    SimLine* line;
    SerialControl comm;
    HeadlessPanel panel;
    RegisterDriver driver;

    // The inversion goes both into the simulated line and into the driver's ReadbackLine, so the
    // two cancel out and the words read are the same either way.
    explicit Rig(ChainModel::Options chain, bool inverted = false)
        : Rig(std::make_unique<SimLine>(SimLine::Options{
              .registerBits = 8 * chain.registers, .chain = chain, .chainInverted = inverted}))
    {
        // Set before StartUp, because the start-up is what begins watching the input.
        driver.setReadback(ReadbackLine{ModemInput::Cts, inverted});
        driver.StartUp();
    }
    explicit Rig(std::unique_ptr<SimLine> l) : line(l.get()), comm(std::move(l)), driver(comm, panel) {}

    // Returns the word read during this transfer, which is what the chain held before it, not the
    // value just sent. The dereference relies on the readback set in the constructor.
    std::uint64_t send(std::uint64_t value, int bits)
    {
        driver.sendValue(value, bits);
        return *driver.readWord();
    }
};

ChainModel::Options chainOf(int registers, Fault fault = Fault::None, int stuckBit = 0)
{
    return {registers, fault, stuckBit, false};
}

}  // namespace

TEST(Readback, EachTransferReadsTheWordBeforeIt)
{
    for (const bool inverted : {false, true}) {
        SCOPED_TRACE(inverted ? "through an inverting shifter, active low" : "active high");
        Rig rig(chainOf(2), inverted);
        // The result is dropped: it is what the chain held after start-up. Only the next transfer
        // brings 0xBEEF back.
        rig.send(0xBEEF, 16);
        EXPECT_EQ(rig.send(0x1234, 16), 0xBEEFu);
        EXPECT_EQ(rig.send(0x1234, 16), 0x1234u);  // the same again: the outputs hold, the word confirms
        EXPECT_EQ(rig.line->latched().back(), 0x1234);
    }
}

TEST(Readback, TheLineIsReadAfterRtsAndBeforeEachClockByte)
{
    Rig rig(chainOf(1));
    // Marks the end of the start-up's calls, so that the ones compared below belong to the
    // transfer alone.
    const std::size_t from = rig.line->calls().size();
    rig.driver.sendValue(0x80, 8);
    const std::vector<std::string> calls(rig.line->calls().begin() + static_cast<long>(from),
                                         rig.line->calls().end());
    // Stops the test here if the log is too short, as begin() + 5 below would run past its end.
    ASSERT_GE(calls.size(), 5u);
    // The input is read before the first write because a clock moves the chain on: read
    // afterwards, the first bit would already be gone.
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 5),
              (std::vector<std::string>{"dtr 1", "rts 1", "input CTS", "write ff", "drain"}));
    EXPECT_EQ(rig.line->count("input"), 8);
    EXPECT_EQ(rig.line->calls().at(3), "watch CTS");  // the start-up's, after the lines are up
}

// Confirmed after each change by the transfer after it, and each fault named within two.
TEST(Confirmer, ConfirmsEachChangeAndNamesEachFault)
{
    struct Case {
        const char* name;
        ChainModel::Options chain;
        const char* problem;
        bool answering;
        bool perBit;  // the bits that matched each answered
    };
    const Case cases[] = {
        {"sound", chainOf(2), "", true, true},
        {"QH' wire cut", chainOf(2, Fault::CutWire), "stays asserted, as an open input reads", false, false},
        {"board unpowered", chainOf(2, Fault::Unpowered), Confirmer::kNotAnswering, false, false},
        {"one register short", chainOf(2, Fault::Shorter), "one register fewer than the 16 bits", true,
         false},
        {"bit 5 does not latch", chainOf(2, Fault::StuckBit, 5),
         "bit 5 reads back 0: the register did not take", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.chain);
        Confirmer confirmer(16);
        EXPECT_EQ(confirmer.state().confirmed, std::nullopt);
        // Each change, then the same word again to confirm it: the service's pair.
        for (const std::uint64_t value : {0xA5E3u, 0x3C2Fu}) {  // bit 5 set in both
            // transferred takes the word read and the word just sent, and compares the first with
            // the word sent one call earlier. The very first call therefore has nothing to
            // compare, and the second checks 0xA5E3 against itself. A word counts as confirmed
            // only after the second send of its pair.
            confirmer.transferred(rig.send(value, 16), value);
            confirmer.transferred(rig.send(value, 16), value);
            if (c.problem[0] == '\0') {
                EXPECT_EQ(confirmer.state().confirmed, true);
            }
        }
        EXPECT_NE(confirmer.state().problem.find(c.problem), std::string::npos) << confirmer.state().problem;
        EXPECT_EQ(confirmer.state().confirmed, c.problem[0] == '\0');
        EXPECT_EQ(confirmer.state().answering, c.answering);
        EXPECT_EQ(confirmer.state().perBit, c.perBit);
        // A mismatch must be counted for each faulty chain and none for the sound one.
        EXPECT_EQ(confirmer.state().mismatches == 0, c.problem[0] == '\0');
    }
}

// Feeds the Confirmer by hand, without a line. One word of zeros may be a plain mismatch, so
// answering is dropped only when a second comparison in a row reads 0 where something else was
// sent.
TEST(Confirmer, StuckLowIsNotAnsweringFromTheSecondComparisonInARow)
{
    Confirmer confirmer(8);
    EXPECT_FALSE(confirmer.transferred(0x00, 0x5A));  // nothing to compare yet
    EXPECT_TRUE(confirmer.transferred(0x00, 0x5A));   // 0 for 0x5A: a mismatch, still answering
    EXPECT_TRUE(confirmer.state().answering);
    // The bits that differ: 0x00 read against 0x5A sent, so all the set bits of 0x5A.
    EXPECT_EQ(confirmer.state().differing, 0x5Au);
    EXPECT_TRUE(confirmer.transferred(0x00, 0x3C));
    EXPECT_FALSE(confirmer.state().answering);
    // rfind from position 0 tests the start of the text only, so the problem may go on after the
    // constant.
    EXPECT_EQ(confirmer.state().problem.rfind(Confirmer::kNotAnswering, 0), 0u);
    // An answer again ends it; a word of all zeros latched and read back is no fault.
    EXPECT_TRUE(confirmer.transferred(0x3C, 0x00));
    // 0x3C is the word sent one call earlier, so this single match is enough to count as answering
    // and confirmed again.
    EXPECT_TRUE(confirmer.state().answering);
    EXPECT_EQ(confirmer.state().confirmed, true);
    // Zeros match the zeros sent before. Nothing changes in the state, hence false.
    EXPECT_FALSE(confirmer.transferred(0x00, 0x00));
    // The count is kept over a recovery: the two mismatches above still stand after two good
    // comparisons.
    EXPECT_EQ(confirmer.state().mismatches, 2u);
    // After a replug nothing is known of the chain: the next answer confirms nothing.
    EXPECT_TRUE(confirmer.forget());
    EXPECT_EQ(confirmer.state().confirmed, std::nullopt);
    // Without forget, 0xFF would be compared with the 0x00 sent last and count as a mismatch.
    confirmer.transferred(0xFF, 0x12);
    EXPECT_EQ(confirmer.state().confirmed, std::nullopt);
}

// Detection has to shift bits through the chain to measure it, so the test also checks that it
// leaves no trace: the old word is back in the chain and the outputs were never latched.
TEST(DetectChain, FindsTheRegistersAndPutsBackWhatTheyHeld)
{
    for (const int registers : {1, 2, 3}) {
        SCOPED_TRACE(registers);
        Rig rig(chainOf(registers));
        const int bits = 8 * registers;
        // Cuts the pattern to the length of the chain: 0xE1 for one register, 0xC3E1 for two, all
        // 24 bits for three.
        const std::uint64_t word = 0xA5C3E1 & ((std::uint64_t(1) << bits) - 1);
        rig.send(word, bits);
        const std::size_t latches = rig.line->latched().size();
        const Expected<ChainFound> found = detectChain(rig.comm, *rig.driver.readback());
        ASSERT_TRUE(found) << found.error();
        EXPECT_EQ(found->bits, bits);
        EXPECT_EQ(found->held, word);
        EXPECT_EQ(rig.line->chainShifted(), word);
        // Closed before the latches are counted, so that a latch caused by closing the port would
        // fail the test too.
        rig.comm.setPortOpen(false);
        EXPECT_EQ(rig.line->latched().size(), latches) << "the detection latched";
        EXPECT_TRUE(rig.line->dtr());
    }
    // The wording depends on the count: singular for one register, plural from two, and a length
    // that 8 does not divide is given in bits alone.
    EXPECT_EQ(chainText(8), "1 register (8 bits)");
    EXPECT_EQ(chainText(24), "3 registers (24 bits)");
    EXPECT_EQ(chainText(12), "12 bits, not whole 8-bit registers");
}

TEST(DetectChain, AChainThatDoesNotAnswerIsToldWhy)
{
    struct Case {
        ChainModel::Options chain;
        const char* why;
    };
    // The constant level tells the two faults apart: without power the marker never shows up on
    // CTS, while with a cut wire the input stays asserted even after 64 zeros have been clocked
    // through.
    const Case cases[] = {
        {chainOf(1, Fault::Unpowered),
         "no marker came back on CTS within 64 clocks: the register does not answer"},
        {chainOf(1, Fault::CutWire),
         "CTS stays asserted after 64 clocks of 0: the wire from the last register's QH' is cut"},
    };
    for (const Case& c : cases) {
        Rig rig(c.chain);
        const Expected<ChainFound> found = detectChain(rig.comm, *rig.driver.readback());
        ASSERT_FALSE(found);
        EXPECT_NE(found.error().find(c.why), std::string::npos) << found.error();
    }
}
