#include "serial/posix_line.h"
#include "serial/serial_error.h"
#include "tests/fixtures/pty.h"
#include "tests/fixtures/raises.h"
#include "tests/fixtures/system_paths.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

const LineSettings k115200 = LineSettings::parse("115200,N,8,1");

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
    for (const auto& op : ops)
        EXPECT_TRUE(raisesSerialError(op, ENOTTY, {"no modem control lines", pty.slavePath()}));
    EXPECT_TRUE(raisesSerialError(
        [&] { line.watchInput(ModemInput::Cts); }, ENOTTY,
        {"Cannot read the chain back on CTS of " + pty.slavePath(), "the device reports no modem status"}));
}

// A consoles file, as /proc/consoles has it, that lists the given device as a console.
struct ConsolesFile {
    char path[32] = "/tmp/consolesXXXXXX";
    explicit ConsolesFile(const std::string& device)
    {
        struct stat st {};
        EXPECT_EQ(stat(device.c_str(), &st), 0);
        close(mkstemp(path));
        std::ofstream(path) << "tty0                 -WU (E  p  )    4:1\n"
                            << "weird-name           -W- (EC p a)    " << major(st.st_rdev) << ":"
                            << minor(st.st_rdev) << "\n";
    }
    ~ConsolesFile() { unlink(path); }
};

TEST(PosixLine, OpenFailuresSayWhatAndWhere)
{
    Pty pty;
    PosixLine holder;  // holds the pty for the case of a port in use
    const ConsolesFile console(pty.slavePath());
    const SystemPaths machine;
    struct Case {
        const char* name;
        std::string device;
        SystemPaths paths;
        bool held;
        int number;
        std::vector<std::string> parts;
    };
    const Case cases[] = {
        // Plain, whatever ports the machine has: what to do is added where it is reported.
        {"missing", "/dev/ttyNoSuchPort9", fixtureMachine(), false, ENOENT, {}},
        {"not a tty", "/dev/null", machine, false, ENOTTY, {"/dev/null: it is not a serial port"}},
        {"in use", pty.slavePath(), machine, true, EBUSY, {pty.slavePath(), "in use by another program"}},
        // By device number: the name in the consoles file is not the pty's.
        {"the console",
         pty.slavePath(),
         {machine.sysfs, machine.byId, console.path},
         false,
         EBUSY,
         {"Refusing to open " + pty.slavePath(), "system console"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.held)
            holder.open(pty.slavePath(), k115200);
        PosixLine line(c.paths);
        EXPECT_TRUE(raisesSerialError([&] { line.open(c.device, k115200); }, c.number, c.parts));
        holder.close();
    }
    try {
        PosixLine(fixtureMachine()).open("/dev/ttyNoSuchPort9", k115200);
        ADD_FAILURE() << "a missing port opened";
    } catch (const SerialError& e) {
        EXPECT_EQ(e.text(), "Cannot open /dev/ttyNoSuchPort9: No such file or directory");
        EXPECT_EQ(e.cause(), SerialError::Cause::Missing);
    }
    // The failures left nothing open or locked, and the machine's consoles are not the pty.
    PosixLine line;
    line.open(pty.slavePath(), k115200);
}

// Plain too: the number and the OS's words, and the cause the advice is chosen by.
TEST(PosixLine, PermissionDeniedIsToldPlainly)
{
    Pty pty;
    ASSERT_EQ(chmod(pty.slavePath().c_str(), 0), 0);

    // In a child, so that root can give up its rights without affecting the tests.
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t child = fork();
    if (child == 0) {
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
            _exit(2);
        PosixLine line;
        std::string report = "no error";
        try {
            line.open(pty.slavePath(), k115200);
        } catch (const SerialError& e) {
            report = std::to_string(e.number()) + "|" + e.text() + "|" +
                     (e.cause() == SerialError::Cause::Denied ? "denied" : "another cause");
        }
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

    EXPECT_EQ(report,
              std::to_string(EACCES) + "|Cannot open " + pty.slavePath() + ": Permission denied|denied");
}

namespace {

bool sameSettings(const termios& a, const termios& b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::equal(std::begin(a.c_cc), std::end(a.c_cc), std::begin(b.c_cc)) &&
           cfgetospeed(&a) == cfgetospeed(&b);
}

int exclusive(int fd)
{
    int excl = -1;
    EXPECT_EQ(ioctl(fd, TIOCGEXCL, &excl), 0);
    return excl;
}

}  // namespace

// A monitor keeps the port open beside us: each close must undo the exclusive flag and put
// back the settings it found, or the next open (ours or the monitor's) finds it taken.
TEST(PosixLine, CloseUndoesWhatOpenDid)
{
    Pty pty;
    const int monitor = open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(monitor, 0);
    termios before{};
    ASSERT_EQ(tcgetattr(monitor, &before), 0);
    for (int send = 1; send <= 2; ++send) {
        SCOPED_TRACE(send);
        PosixLine line;
        ASSERT_NO_THROW(line.open(pty.slavePath(), LineSettings::parse("9600,N,8,1")));
        EXPECT_EQ(exclusive(monitor), 1);
        termios ours{};
        ASSERT_EQ(tcgetattr(monitor, &ours), 0);
        EXPECT_NE(ours.c_cflag & HUPCL, 0u);  // while ours, closing lowers DTR by our choice
        line.close();
        EXPECT_EQ(exclusive(monitor), 0);
        termios after{};
        ASSERT_EQ(tcgetattr(monitor, &after), 0);
        EXPECT_TRUE(sameSettings(before, after));
    }
    const int again = open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY);
    EXPECT_GE(again, 0) << "the monitor's next open: " << std::strerror(errno);
    close(again);

    // Told to leave DTR up (a transfer failed half-way), the close keeps HUPCL off; the
    // exits that skip destructors close the same way.
    PosixLine line;
    line.open(pty.slavePath(), k115200);
    line.setHangupOnClose(false);
    PosixLine::closeAll();
    EXPECT_EQ(exclusive(monitor), 0);
    termios after{};
    ASSERT_EQ(tcgetattr(monitor, &after), 0);
    EXPECT_EQ(after.c_cflag & HUPCL, 0u);
    close(monitor);
}
