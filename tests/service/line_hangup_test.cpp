// The service on a real line (a pty, its modem lines from the fake UART): a tty hung up
// while its node stays is noticed while idle, and the port comes back once it opens again;
// input between transfers is read and dropped without going offline.
#include "serial/posix_line.h"
#include "service/register_service.h"
#include "tests/fixtures/fake_uart.h"
#include "tests/fixtures/pty.h"
#include "tests/fixtures/system_paths.h"
#include "tests/service/service_fixture.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
const std::string kClocks(8, '\xFF');  // one 8-bit transfer's clock bytes on the wire

struct LineHangup : ::testing::Test {
    TempFolder folder;
    Pty pty;
    int slave = -1;  // the test's own descriptor on the service's tty
    std::vector<std::string> logged;
    std::vector<RegisterState> events;
    std::unique_ptr<RegisterService> service;

    void SetUp() override
    {
        fake_uart_reset();
        // Opened before the service's open makes the tty exclusive.
        slave = ::open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(slave, 0);
        service = std::make_unique<RegisterService>(
            std::make_unique<PosixLine>(fixtureMachine()),
            RegisterService::Options{pty.slavePath(), "115200,N,8,1", 8, true, folder.path,
                                     [this](const std::string& l) { logged.push_back(l); }});
        QObject::connect(service.get(), &RegisterService::stateChanged,
                         [this](const RegisterState& s) { events.push_back(s); });
        ASSERT_TRUE(succeeded(service->start()));
        ASSERT_TRUE(service->state().online);
        events.clear();
    }
    void TearDown() override
    {
        service.reset();
        if (slave >= 0)
            ::close(slave);
        fake_uart_reset();
    }

    std::uint64_t latch(std::uint64_t value)
    {
        const RegisterService::Result result = changeAndWait(*service, RegisterChange::wholeValue(value));
        EXPECT_TRUE(succeeded(result.latched));
        return result.latched ? result.state.seq : 0;
    }
    int inputWaiting() const
    {
        int count = -1;
        ::ioctl(slave, FIONREAD, &count);
        return count;
    }
};

}  // namespace

TEST_F(LineHangup, AnIdleLineHungUpIsOfflineAtOnceAndBackWithTheValueOnceItOpens)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "TIOCVHANGUP needs root";
    ASSERT_EQ(latch(0x5A), 1u);
    ASSERT_EQ(pty.readMaster(kClocks.size()), kClocks);
    events.clear();

    const auto hungUp = Clock::now();
    ASSERT_EQ(::ioctl(slave, TIOCVHANGUP), 0) << std::strerror(errno);
    ASSERT_TRUE(waitUntil([&] { return !events.empty(); }, std::chrono::milliseconds(1000)))
        << "still online a second after the hang-up";
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - hungUp);
    std::printf("offline %lld us after the hang-up\n", static_cast<long long>(took.count()));
    EXPECT_FALSE(events[0].online);
    EXPECT_EQ(logged.back(),
              "offline: " + pty.slavePath() + " hung up; trying " + pty.slavePath() + " again every second");
    RegisterService::Result refused;
    service->submit(RegisterChange::wholeValue(1), [&](const RegisterService::Result& r) { refused = r; });
    EXPECT_FALSE(refused.latched);

    // The node never went: the retry opens the same tty again, runs the start-up and sends
    // the last value once more.
    ASSERT_TRUE(waitUntil([&] { return service->state().seq == 2; }, std::chrono::milliseconds(3000)))
        << "not back: " << logged.back();
    EXPECT_EQ(service->state().value, 0x5Au);
    EXPECT_TRUE(service->state().online);
    EXPECT_EQ(pty.readMaster(kClocks.size()), kClocks);
    EXPECT_EQ(fake_uart_modem_bits() & TIOCM_DTR, 0) << "DTR is not low after the latch";
    EXPECT_EQ(latch(0x66), 3u);
}

// Bytes the far end sends while nothing is being sent wake the service, which drops them and
// stays online; a transfer after them is still right.
TEST_F(LineHangup, InputBetweenTransfersIsReadAndDropped)
{
    pty.writeMaster("noise from the far end");
    // The bytes reach the tty's input a little after the write: the loop runs meanwhile.
    waitUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(inputWaiting(), 0) << "the input was left waiting";
    EXPECT_TRUE(service->state().online);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(latch(0xA5), 1u);
    EXPECT_EQ(pty.readMaster(kClocks.size()), kClocks);
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
