/*
 * Drives SerialControl over a simulated line and checks both what the caller sees and which calls
 * reach the line. Port number and settings can be set while the port is closed and take effect
 * when it opens; on an open port new settings go straight to the line and the number is fixed.
 * Rejected values must leave the earlier ones in force, and line operations on a closed port must
 * fail.
 */
#include "serial/serial_control.h"
#include "serial/serial_error.h"
#include "tests/fixtures/raises.h"
#include "tests/fixtures/sim_line.h"

#include <functional>
#include <gtest/gtest.h>

namespace {

// SerialControl owns the simulated line; the raw pointer only looks at it and is valid as long as
// comm lives. The pointer must be declared before comm, because members are initialised in that
// order and l.get() would give null once l has been moved from.
struct Fixture {
    SimLine* line;
    SerialControl comm;
    Fixture(SimLine::Options o = {}) : Fixture(std::make_unique<SimLine>(o)) {}
    explicit Fixture(std::unique_ptr<SimLine> l) : line(l.get()), comm(std::move(l)) {}
};

}  // namespace

TEST(SerialControl, PortNumberNamesTheDevice)
{
    Fixture f;
    // Port n is /dev/ttyS(n-1), so port 4 is ttyS3. A path given to the constructor takes the
    // place of port 1, while port 2 still maps to ttyS1.
    EXPECT_EQ(f.comm.devicePath(1), "/dev/ttyS0");
    EXPECT_EQ(f.comm.devicePath(4), "/dev/ttyS3");
    SerialControl adapter(std::make_unique<SimLine>(), "/dev/serial/by-id/usb-FTDI-if00-port0");
    EXPECT_EQ(adapter.devicePath(1), "/dev/serial/by-id/usb-FTDI-if00-port0");
    EXPECT_EQ(adapter.devicePath(2), "/dev/ttyS1");

    f.comm.setCommPort(3);
    f.comm.setSettings("9600,E,7,2");
    f.comm.setPortOpen(true);
    EXPECT_EQ(f.line->device(), "/dev/ttyS2");
    EXPECT_EQ(f.line->settings(), LineSettings::parse("9600,E,7,2"));
}

TEST(SerialControl, BadPortNumbersAndSettingsChangeNothing)
{
    Fixture f;
    f.comm.setCommPort(2);
    f.comm.setSettings("19200,N,8,1");
    EXPECT_TRUE(raisesSerialError([&] { f.comm.setCommPort(0); }, SerialError::kInvalidPropertyValue));
    EXPECT_TRUE(raisesSerialError([&] { f.comm.setCommPort(-1); }, SerialError::kInvalidPropertyValue));
    EXPECT_TRUE(
        raisesSerialError([&] { f.comm.setSettings("19200,X,8,1"); }, SerialError::kInvalidPropertyValue));
    EXPECT_EQ(f.comm.CommPort(), 2);
    EXPECT_EQ(f.comm.Settings(), "19200,N,8,1");

    f.comm.setPortOpen(true);
    EXPECT_TRUE(raisesSerialError([&] { f.comm.setCommPort(3); }, SerialError::kPortAlreadyOpen));
    EXPECT_TRUE(
        raisesSerialError([&] { f.comm.setSettings("115200,N,8,1,"); }, SerialError::kInvalidPropertyValue));
    EXPECT_EQ(f.comm.CommPort(), 2);
    EXPECT_EQ(f.line->settings().baud, 19200u);
    // Opening hands the settings over with the open itself, so a configure call here could only
    // come from the rejected text.
    EXPECT_EQ(f.line->count("configure"), 0);
}

TEST(SerialControl, SettingsApplyAtOnceToAnOpenPort)
{
    Fixture f;
    f.comm.setPortOpen(true);
    f.comm.setSettings("57600,O,7,2");
    EXPECT_EQ(f.line->calls().back(), "configure 57600,O,7,2");
    EXPECT_EQ(f.comm.Settings(), "57600,O,7,2");
}

TEST(SerialControl, LineOperationsNeedAnOpenPort)
{
    Fixture f;
    const std::function<void()> ops[] = {
        [&] { f.comm.setRTSEnable(true); }, [&] { f.comm.setDTREnable(false); },
        [&] { f.comm.setOutput("\xff"); },  [&] { f.comm.Input(); },
        [&] { f.comm.InBufferCount(); },
    };
    for (const auto& op : ops)
        EXPECT_TRUE(raisesSerialError(op, SerialError::kPortNotOpen, {"is not open"}));
    // The open check comes before the line is touched, so the refused operations leave no call
    // behind.
    EXPECT_TRUE(f.line->calls().empty());

    f.comm.setPortOpen(true);
    EXPECT_TRUE(raisesSerialError([&] { f.comm.setPortOpen(true); }, SerialError::kPortAlreadyOpen));
    f.comm.setPortOpen(false);
    EXPECT_FALSE(f.line->isOpen());
    EXPECT_TRUE(raisesSerialError([&] { f.comm.setRTSEnable(true); }, SerialError::kPortNotOpen));
}

TEST(SerialControl, DestructionClosesTheOpenPort)
{
    // Counts closes in the test's own variable, since the spy is destroyed together with the
    // SerialControl that owns it.
    struct CloseSpy : SimLine {
        int* closes;
        explicit CloseSpy(int* c) : closes(c) {}
        void close() noexcept override { ++*closes; }
    };
    int closes = 0;
    {
        SerialControl closedPort(std::make_unique<CloseSpy>(&closes));
    }
    // A port that was not opened is not closed on destruction either.
    EXPECT_EQ(closes, 0);
    {
        SerialControl comm(std::make_unique<CloseSpy>(&closes));
        comm.setPortOpen(true);
    }
    EXPECT_EQ(closes, 1);
}

TEST(SerialControl, OutputWaitsUntilTheByteHasLeft)
{
    Fixture f;
    f.comm.setPortOpen(true);
    f.comm.setOutput("\xff");
    EXPECT_EQ(f.line->calls().back(), "drain");
    EXPECT_EQ(f.line->calls()[f.line->calls().size() - 2], "write ff");
}

TEST(SerialControl, InputEmptiesAndCountIsClampedTo16Bits)
{
    Fixture f(SimLine::Options{.readChunk = 100000});
    f.comm.setPortOpen(true);
    f.line->receive(std::string(40000, 'x'));
    // The count stops at the largest signed 16-bit value; 40000 cut down to 16 bits would read as
    // -25536.
    EXPECT_EQ(f.comm.InBufferCount(), 32767);
    std::size_t total = 0;
    // The clamped count stays above zero until nothing is left, so looping on it still collects
    // all 40000 bytes.
    while (f.comm.InBufferCount() > 0)
        total += f.comm.Input().size();
    EXPECT_EQ(total, 40000u);
    EXPECT_EQ(f.comm.Input(), "");
}
