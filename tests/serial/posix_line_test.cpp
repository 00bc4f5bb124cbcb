#include "posix_line.h"
#include "pty.h"
#include "serial_error.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

const LineSettings k115200 = LineSettings::parse("115200,N,8,1");

SerialError errorOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const SerialError& e) {
        return e;
    }
    return SerialError(0, "no error");
}

// The pty moves bytes from master to slave in a worker; give it a moment.
std::size_t waitForInput(PosixLine& line, std::size_t n)
{
    for (int i = 0; i < 200 && line.bytesWaiting() < n; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return line.bytesWaiting();
}

}  // namespace

TEST(PosixLine, OpensRawWithoutFlowControl)
{
    Pty pty;
    PosixLine line;
    line.open(pty.slavePath(), k115200);

    termios t{};
    ASSERT_EQ(tcgetattr(pty.master(), &t), 0);  // a pty master reports its slave's termios
    EXPECT_EQ(cfgetospeed(&t), B115200);
    EXPECT_EQ(cfgetispeed(&t), B115200);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY | ICRNL | ISTRIP), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);

    // A pty forces CS8 and no PARENB whatever it is told, so those are not checked here.
    line.configure(LineSettings::parse("9600,O,7,2"));
    ASSERT_EQ(tcgetattr(pty.master(), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), B9600);
    EXPECT_EQ(t.c_cflag & (PARODD | CSTOPB), static_cast<tcflag_t>(PARODD | CSTOPB));
}

TEST(PosixLine, ClockBytesArriveInOrderAndInputIsRead)
{
    Pty pty;
    PosixLine line;
    line.open(pty.slavePath(), k115200);
    for (int i = 0; i < 8; ++i) {
        line.write("\xff");
        line.drain();  // no TIOCSERGETLSR on a pty: falls back to tcdrain
    }
    line.write("\x01\x02");
    line.drain();
    EXPECT_EQ(pty.readMaster(10), std::string(8, '\xff') + "\x01\x02");

    EXPECT_EQ(line.bytesWaiting(), 0u);
    char buf[64];
    EXPECT_EQ(line.read(buf), 0u);  // nothing waiting: returns at once
    pty.writeMaster("hello\xff");
    EXPECT_EQ(waitForInput(line, 6), 6u);
    ASSERT_EQ(line.read(buf), 6u);
    EXPECT_EQ(std::string(buf, 6), "hello\xff");
    EXPECT_EQ(line.bytesWaiting(), 0u);
}

TEST(PosixLine, OutputNeverReturnsBeforeOneFrameTime)
{
    Pty pty;
    PosixLine line;
    line.open(pty.slavePath(), k115200);
    auto shortest = std::chrono::nanoseconds::max();
    for (int i = 0; i < 50; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        line.write("\xff");
        line.drain();
        shortest = std::min(shortest, std::chrono::steady_clock::now() - t0);
    }
    EXPECT_GE(shortest, k115200.frameTime());  // 86.8 us
    EXPECT_EQ(pty.readMaster(50).size(), 50u);
}

TEST(PosixLine, PtyHasNoModemLines)
{
    Pty pty;
    PosixLine line;
    line.open(pty.slavePath(), k115200);
    const std::function<void()> ops[] = {[&] { line.setRts(true); }, [&] { line.setRts(false); },
                                         [&] { line.setDtr(true); }, [&] { line.setDtr(false); }};
    for (const auto& op : ops) {
        const SerialError e = errorOf(op);
        EXPECT_EQ(e.number(), ENOTTY);
        EXPECT_NE(e.text().find("no modem control lines"), std::string::npos) << e.text();
        EXPECT_NE(e.text().find(pty.slavePath()), std::string::npos) << e.text();
    }
}

TEST(PosixLine, OpenFailuresSayWhatAndWhere)
{
    PosixLine line;
    SerialError missing = errorOf([&] { line.open("/dev/ttyNoSuchPort9", k115200); });
    EXPECT_EQ(missing.number(), ENOENT);
    EXPECT_NE(missing.text().find("/dev/ttyNoSuchPort9"), std::string::npos);
    EXPECT_NE(missing.text().find("No such file or directory"), std::string::npos);

    SerialError notTty = errorOf([&] { line.open("/dev/null", k115200); });
    EXPECT_EQ(notTty.number(), ENOTTY);
    EXPECT_NE(notTty.text().find("/dev/null: it is not a serial port"), std::string::npos) << notTty.text();

    Pty pty;
    line.open(pty.slavePath(), k115200);  // the failures above left nothing open or locked
    PosixLine second;
    SerialError busy = errorOf([&] { second.open(pty.slavePath(), k115200); });
    EXPECT_EQ(busy.number(), EBUSY);
    EXPECT_NE(busy.text().find("in use by another program"), std::string::npos) << busy.text();
    line.close();
    second.open(pty.slavePath(), k115200);
}

TEST(PosixLine, RefusesTheConsoleByDeviceNumber)
{
    Pty pty;
    struct stat st {};
    ASSERT_EQ(stat(pty.slavePath().c_str(), &st), 0);
    char path[] = "/tmp/consolesXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        std::ofstream f(path);
        f << "tty0                 -WU (E  p  )    4:1\n"
          << "weird-name           -W- (EC p a)    " << major(st.st_rdev) << ":" << minor(st.st_rdev) << "\n";
    }
    PosixLine line(path);
    const SerialError e = errorOf([&] { line.open(pty.slavePath(), k115200); });
    unlink(path);
    EXPECT_EQ(e.number(), EBUSY);
    EXPECT_NE(e.text().find("system console"), std::string::npos) << e.text();

    PosixLine real;  // the machine's own consoles do not include a pty
    real.open(pty.slavePath(), k115200);
}

TEST(PosixLine, PermissionDeniedNamesTheGroupToJoin)
{
    Pty pty;
    struct stat st {};
    ASSERT_EQ(stat(pty.slavePath().c_str(), &st), 0);
    const group* g = getgrgid(st.st_gid);
    ASSERT_NE(g, nullptr);
    const std::string groupName = g->gr_name;
    ASSERT_EQ(chmod(pty.slavePath().c_str(), 0), 0);

    // In a child, so that root can give up its rights without affecting the tests.
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t child = fork();
    if (child == 0) {
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
            _exit(2);
        PosixLine line;
        const SerialError e = errorOf([&] { line.open(pty.slavePath(), k115200); });
        const std::string report = std::to_string(e.number()) + "|" + e.text();
        (void)!write(out[1], report.data(), report.size());
        _exit(0);
    }
    close(out[1]);
    std::string report;
    char buf[512];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
        report.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    EXPECT_EQ(report.substr(0, report.find('|')), std::to_string(EACCES));
    EXPECT_NE(report.find("Permission denied"), std::string::npos) << report;
    EXPECT_NE(report.find("group \"" + groupName + "\""), std::string::npos) << report;
    EXPECT_NE(report.find("log in again"), std::string::npos) << report;
}
