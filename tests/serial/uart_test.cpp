// The line code on a pty that the fake UART gives modem lines and a transmitter status.
#include "serial/posix_line.h"
#include "serial/serial_error.h"
#include "tests/fixtures/fake_uart.h"
#include "tests/fixtures/pty.h"
#include "tests/fixtures/raises.h"
#include "tests/fixtures/system_paths.h"
#include "tests/fixtures/usb_adapter.h"

#include <chrono>
#include <filesystem>
#include <fstream>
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
        // What is meant, whatever the machine's load adds: the 16550 is asked while each byte is
        // due and again from its earliest end on (a wait held up past that end needs only one
        // ask); a line that says "empty" at once is found out at the first bytes, then counted.
        if (model16550)
            EXPECT_GE(polls, 64);
        else
            EXPECT_LE(polls, 64 + 8);
        EXPECT_EQ(pty.readMaster(64).size(), 64u);
        uart.close();
    }
}

namespace {

std::string fileText(const std::filesystem::path& file)
{
    std::ifstream in(file);
    std::string text;
    std::getline(in, text);
    return text;
}

// A transfer's worth of clocks by hand, reading the input before each as the driver does.
std::uint64_t shiftReading(PosixLine& line, std::uint64_t value, int bits)
{
    std::uint64_t read = 0;
    for (int b = bits - 1; b >= 0; --b) {
        line.setRts((value >> b) & 1);
        read = (read << 1) | (line.inputAsserted(ModemInput::Cts) ? 1 : 0);
        line.write("\xff");
        line.drain();
    }
    line.setDtr(false);
    line.setDtr(true);
    return read;
}

}  // namespace

// An FTDI chip sends its inputs in a packet every latency period: the period is held at
// 1 ms while the chain is read back, each read waits for a packet sent after the byte left,
// and the timer is put back at the close.
TEST_F(UartLine, OnAnFtdiAdapterTheLatencyTimerIsOneMillisecondWhileReadBack)
{
    UsbAdapter adapter(pty.slavePath());
    const auto timer =
        adapter.root / "sys/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/ttyUSB0/latency_timer";
    const bool mayWrite = ::access(timer.c_str(), W_OK) == 0;  // not as the unprivileged run's user
    fake_uart_set_chain(1, 0, 0, TIOCM_CTS, 0);
    fake_uart_model_ftdi(mayWrite ? 1000 : 16000);
    PosixLine usb(adapter.paths);
    usb.open(pty.slavePath(), k115200);
    usb.watchInput(ModemInput::Cts);
    EXPECT_EQ(fileText(timer), mayWrite ? "1" : "16");
    shiftReading(usb, 0xA5, 8);
    EXPECT_EQ(shiftReading(usb, 0x3C, 8), 0xA5u);
    EXPECT_EQ(shiftReading(usb, 0x3C, 8), 0x3Cu);
    usb.close();
    EXPECT_EQ(fileText(timer), "16");
}

TEST_F(UartLine, AnAdapterThatCannotReportTheInputIsRefusedByName)
{
    UsbAdapter acm(pty.slavePath(), "166:0");
    PosixLine arduino(acm.paths);
    arduino.open(pty.slavePath(), k115200);
    EXPECT_TRUE(raisesSerialError([&] { arduino.watchInput(ModemInput::Cts); }, ENOTSUP,
                                  {"Cannot read the chain back on CTS of /dev/ttyACM0 (cdc_acm, Arduino",
                                   "always reports CTS asserted"}));
    arduino.watchInput(ModemInput::Dsr);  // sent by the device's notifications: waited for
}

// On a kernel UART the status register is read on each call: the 16550's answer is the
// chain's word before, at once.
TEST_F(UartLine, OnAUartTheInputIsReadLive)
{
    fake_uart_model_16550(1);
    fake_uart_set_chain(2, 0, 0, TIOCM_CTS, 0);
    line.open(pty.slavePath(), k115200);
    line.watchInput(ModemInput::Cts);
    shiftReading(line, 0xBEEF, 16);
    EXPECT_EQ(shiftReading(line, 0x1234, 16), 0xBEEFu);
    EXPECT_EQ(fake_uart_chain_shifted(), 0x1234u);
}
