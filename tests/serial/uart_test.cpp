// The line code on a pty that the fake UART gives modem lines and a transmitter status.
#include "serial/posix_line.h"
#include "serial/serial_error.h"
#include "tests/fixtures/fake_uart.h"
#include "tests/fixtures/pty.h"
#include "tests/fixtures/raises.h"
#include "tests/fixtures/system_paths.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

namespace {

const LineSettings k115200 = LineSettings::parse("115200,N,8,1");
using Clock = std::chrono::steady_clock;

struct UartLine : ::testing::Test {
    Pty pty;
    PosixLine line;
    void SetUp() override
    {
        fake_uart_reset();
        ::prctl(PR_SET_TIMERSLACK, 1000UL);  // as the program runs
    }
    void TearDown() override { fake_uart_reset(); }
};

}  // namespace

TEST_F(UartLine, EachModemLineChangeIsOneCall)
{
    line.open(pty.slavePath(), k115200);
    const int before = fake_uart_modem_calls();
    line.setRts(true);
    line.setDtr(true);
    EXPECT_EQ(fake_uart_modem_bits(), TIOCM_RTS | TIOCM_DTR);
    line.setRts(false);
    EXPECT_EQ(fake_uart_modem_bits(), TIOCM_DTR);
    line.setDtr(false);
    EXPECT_EQ(fake_uart_modem_bits(), 0);
    EXPECT_EQ(fake_uart_modem_calls() - before, 4);
}

TEST_F(UartLine, WaitPollsTheTransmitterNotTcdrain)
{
    line.open(pty.slavePath(), k115200);
    fake_uart_set_busy_polls(3);
    const auto t0 = Clock::now();
    line.write("\xff");
    line.drain();
    EXPECT_GE(Clock::now() - t0, k115200.frameTime());
    EXPECT_EQ(fake_uart_status_polls(), 4);  // three busy answers, then empty
    EXPECT_EQ(fake_uart_drains(), 0);
    EXPECT_EQ(pty.readMaster(1), "\xff");
}

TEST_F(UartLine, WithoutLineStatusEveryWaitIsATcdrain)
{
    fake_uart_set_line_status(false);
    line.open(pty.slavePath(), k115200);
    for (int i = 0; i < 3; ++i) {
        line.write("\xff");
        line.drain();
    }
    EXPECT_EQ(fake_uart_drains(), 3);
    EXPECT_EQ(fake_uart_status_polls(), 0);
}

TEST_F(UartLine, ATransmitterThatNeverEmptiesIsAnErrorNotAHang)
{
    line.open(pty.slavePath(), k115200);
    fake_uart_set_busy_polls(-1);
    const auto t0 = Clock::now();
    line.write("\xff");
    EXPECT_TRUE(raisesSerialError([&] { line.drain(); }, ETIMEDOUT, {"did not empty within 100 ms"}));
    const auto waited = Clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(100));
    EXPECT_LT(waited, std::chrono::milliseconds(1000));
}

TEST_F(UartLine, APortWithNoUartBehindItSaysSo)
{
    fake_uart_fail_next_tcgetattr(EIO);
    EXPECT_TRUE(raisesSerialError([&] { line.open(pty.slavePath(), k115200); }, EIO,
                                  {pty.slavePath(), "no serial port hardware at this device"}));
    line.open(pty.slavePath(), k115200);  // the failed open left nothing locked
}

TEST_F(UartLine, ASpeedThePortDidNotTakeIsAnError)
{
    fake_uart_report_speed(B9600);
    EXPECT_TRUE(raisesSerialError(
        [&] { line.open(pty.slavePath(), k115200); }, EINVAL,
        {"Cannot set 115200 baud on " + pty.slavePath() + ": the port stays at 9600 baud"}));
    fake_uart_report_speed(0);
    int excl = -1;
    ASSERT_EQ(ioctl(pty.master(), TIOCGEXCL, &excl), 0);
    EXPECT_EQ(excl, 0);                   // the failure came after the lock, which it undid
    line.open(pty.slavePath(), k115200);  // nothing was left open
}

// The pty described in sysfs as the FTDI adapter of the fixture machine: a copy of its
// tree with the pty's device number linked to ttyUSB0.
struct UsbAdapter {
    std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("usb-machine-" + std::to_string(getpid()));
    SystemPaths paths;
    explicit UsbAdapter(const std::string& pty)
    {
        namespace fs = std::filesystem;
        const SystemPaths fixture = fixtureMachine();
        fs::copy(fs::path(fixture.sysfs).parent_path(), root,
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        struct stat st {};
        ::stat(pty.c_str(), &st);
        fs::create_symlink(fs::read_symlink(root / "sys/dev/char/188:0"),
                           root / "sys/dev/char" /
                               (std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev))));
        paths = {(root / "sys").string(), (root / "dev/serial/by-id").string(), fixture.consoles};
    }
    ~UsbAdapter() { std::filesystem::remove_all(root); }
};

TEST_F(UartLine, OnAUsbAdapterTheWaitIsTcdrainAndOneFrameNotTheLineStatus)
{
    UsbAdapter adapter(pty.slavePath());
    PosixLine usb(adapter.paths);
    usb.open(pty.slavePath(), k115200);
    // The line status would say "empty" at once, as an FTDI chip's stale status packet does.
    auto shortest = std::chrono::nanoseconds::max();
    for (int i = 0; i < 20; ++i) {
        const auto t0 = Clock::now();
        usb.write("\xff");
        usb.drain();
        shortest = std::min(shortest, Clock::now() - t0);
    }
    EXPECT_EQ(fake_uart_status_polls(), 0);
    EXPECT_EQ(fake_uart_drains(), 20);
    EXPECT_GE(shortest, k115200.frameTime());
    EXPECT_EQ(pty.readMaster(20), std::string(20, '\xff'));
}

namespace {

// Bytes as a transfer sends them: RTS set, one 0xFF, the wait; the fake's wire says how
// long after each byte's stop bit RTS moved.
fake_uart_gap_stats clockOut(PosixLine& line, int bytes)
{
    for (int i = 0; i < bytes; ++i) {
        line.setRts(i % 3 == 0);
        line.write("\xff");
        line.drain();
    }
    line.setRts(false);
    fake_uart_gap_stats gaps{};
    fake_uart_gaps(&gaps);
    return gaps;
}

}  // namespace

// The status is believed only where it follows the wire: a UART that says "empty" under a
// byte that cannot have left yet gets the frame counted from the write's return, one that
// says so only at the frame's end is polled from the frame's earliest end. Neither lets
// RTS move before a stop bit has ended.
TEST_F(UartLine, RtsNeverMovesBeforeTheStopBitEnds)
{
    for (const bool model16550 : {false, true}) {
        SCOPED_TRACE(model16550 ? "a 16550 that says empty when the frame has ended" : "empty at once");
        fake_uart_reset();
        fake_uart_model_16550(model16550);
        PosixLine uart;
        uart.open(pty.slavePath(), k115200);
        const int pollsBefore = fake_uart_status_polls();
        const fake_uart_gap_stats gaps = clockOut(uart, 64);
        EXPECT_EQ(gaps.count, 64);
        EXPECT_EQ(gaps.early, 0) << "earliest by " << -gaps.minNs << " ns";
        EXPECT_EQ(fake_uart_drains(), 0);
        const int polls = fake_uart_status_polls() - pollsBefore;
        if (model16550)
            EXPECT_GE(polls, 2 * 64);  // one while the byte is due, then from its earliest end on
        else
            EXPECT_EQ(polls, 64 + 1);  // the first byte learns that "empty" comes at once
        EXPECT_EQ(pty.readMaster(64).size(), 64u);
        uart.close();
    }
}
