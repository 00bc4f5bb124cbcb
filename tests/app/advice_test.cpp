// What an error is told with: the serial layer says what failed, plainly; the advice on
// what to do is added here, where the error is reported.
#include "app/advice.h"
#include "tests/fixtures/pty.h"
#include "tests/fixtures/system_paths.h"

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const std::string kFixturePorts =
    "The serial ports on this machine: /dev/ttyACM0 (cdc_acm, Arduino (www.arduino.cc) Arduino Uno, serial "
    "85736323838351F0E1A1), /dev/ttyUSB0 (ftdi_sio, FTDI FT232R USB UART, serial A50285BI), /dev/ttyUSB1 "
    "(ch341-uart, USB Serial).";

// What f returns when run as nobody, in a child, so that root's rights do not hide a denial.
std::string asNobody(const std::function<std::string()>& f)
{
    int out[2];
    if (pipe(out) != 0)
        return "no pipe";
    const pid_t child = fork();
    if (child == 0) {
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
            _exit(2);
        const std::string said = f();
        (void)!write(out[1], said.data(), said.size());
        _exit(0);
    }
    close(out[1]);
    std::string said;
    char buf[1024];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
        said.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? said : "the child failed";
}

}  // namespace

// Joining the node's group is advised only where that group may read and write it and is
// not root's; otherwise a udev rule that gives the port to dialout.
TEST(Advice, PermissionAdviceNamesAGroupOnlyWhereJoiningItHelps)
{
    const group* dialout = getgrnam("dialout");
    if (!dialout)
        GTEST_SKIP() << "this machine has no group dialout";
    struct Case {
        const char* name;
        gid_t gid;
        mode_t mode;
        std::vector<std::string> says, never;
    };
    const std::string rule = "KERNEL==\"ttyS0\", GROUP=\"dialout\", MODE=\"0660\"";
    const Case cases[] = {
        {"dialout 0660",
         dialout->gr_gid,
         0660,
         {"group \"dialout\": add your user to it (sudo usermod -aG dialout alice) and log in again."},
         {"udev"}},
        {"root 0600", 0, 0600, {"only root's", "mode 0600", rule, "usermod -aG dialout alice"}, {"-aG root"}},
        {"root 0660: never group 0", 0, 0660, {"only root's", rule}, {"-aG root"}},
        {"a group without write", dialout->gr_gid, 0640, {"only root's", "mode 0640", rule}, {"to it (sudo"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct stat st {};
        st.st_uid = 0;
        st.st_gid = c.gid;
        st.st_mode = S_IFCHR | c.mode;
        const std::string advice = permissionAdvice("/dev/ttyS0", st, "alice");
        for (const std::string& part : c.says)
            EXPECT_NE(advice.find(part), std::string::npos) << advice;
        for (const std::string& part : c.never)
            EXPECT_EQ(advice.find(part), std::string::npos) << advice;
    }
}

// Each error as the user reads it: a missing port with the ports there are and the option
// that starts on one, a denied one with how to be let in, anything else as the line said it.
TEST(Advice, IsAddedToTheErrorByItsCause)
{
    Pty pty;
    ASSERT_EQ(chmod(pty.slavePath().c_str(), 0), 0);
    const std::string name = pty.slavePath().substr(pty.slavePath().rfind('/') + 1);
    const std::string missing = "Cannot open /dev/ttyS9: No such file or directory";
    const std::string denied = "Cannot open " + pty.slavePath() + ": Permission denied";
    const SystemPaths none{"/nonexistent", "/nonexistent", "/nonexistent"};
    using Cause = SerialError::Cause;
    struct Case {
        const char* name;
        SerialError error;
        std::string device;
        SystemPaths paths;
        std::string told;
    };
    const Case cases[] = {
        {"missing, with ports to start on", SerialError(2, missing, Cause::Missing), "/dev/ttyS9",
         fixtureMachine(),
         missing + ". " + kFixturePorts + " Start on one with: tavolin --port /dev/ttyACM0"},
        {"missing, on a machine with none", SerialError(2, missing, Cause::Missing), "/dev/ttyS9", none,
         missing +
             ". No serial port was found on this machine: check that the adapter is plugged in, and what "
             "dmesg says about it."},
        // Mode 0000: no group helps, so the advice is the udev rule for the pty's own name.
        {"denied", SerialError(13, denied, Cause::Denied), pty.slavePath(), fixtureMachine(),
         denied + ". The port is only root's (owner root, group "},
        {"denied, the device gone since", SerialError(13, denied, Cause::Denied), "/dev/ttyS9", none,
         denied + "."},
        {"in use, the device gone since", SerialError(16, "Cannot open /dev/ttyS9: busy"), "/dev/ttyS9",
         fixtureMachine(), "Cannot open /dev/ttyS9: busy: which program holds it cannot be told from /proc"},
        {"the console's refusal", SerialError(16, "Refusing to open /dev/ttyS9", Cause::Console),
         "/dev/ttyS9", fixtureMachine(), "Refusing to open /dev/ttyS9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SerialError told = withAdvice(c.error, c.device, c.paths);
        EXPECT_EQ(told.number(), c.error.number());
        EXPECT_EQ(told.cause(), c.error.cause());
        EXPECT_EQ(told.text().substr(0, c.told.size()), c.told);
        if (c.error.cause() == Cause::Denied && c.device == pty.slavePath()) {
            EXPECT_NE(told.text().find("KERNEL==\"" + name + "\", GROUP=\"dialout\""), std::string::npos);
            EXPECT_NE(told.text().find("log in again."), std::string::npos);
        } else {
            EXPECT_EQ(told.text(), c.told);
        }
    }
}

// The service knows only the text of a failed start: it asks the device whether this user
// may open it.
TEST(Advice, PermissionAdviceForADeviceOnlyWhenItIsDenied)
{
    Pty pty;
    ASSERT_EQ(chmod(pty.slavePath().c_str(), 0), 0);
    EXPECT_NE(asNobody([&] { return permissionAdviceFor(pty.slavePath()); }).find("udev rule"),
              std::string::npos);
    ASSERT_EQ(chmod(pty.slavePath().c_str(), 0666), 0);
    EXPECT_EQ(asNobody([&] { return permissionAdviceFor(pty.slavePath()); }), "");
    EXPECT_EQ(asNobody([] { return permissionAdviceFor("/dev/ttyNoSuchPort9"); }), "");
}

// A port in use names who holds it, inside the open's own sentence.
TEST(Advice, AnInUsePortNamesItsHolder)
{
    Pty pty;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        prctl(PR_SET_NAME, "minicom");
        const int fd = open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY);
        (void)!write(ready[1], fd >= 0 ? "y" : "n", 1);
        pause();
        _exit(0);
    }
    char answer = 0;
    ASSERT_EQ(read(ready[0], &answer, 1), 1);
    const std::string text = "Cannot open " + pty.slavePath() +
                             ": the port is in use by another program (Device or resource busy)";
    const SerialError told = withAdvice(SerialError(16, text), pty.slavePath(), {});
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    EXPECT_EQ(told.number(), 16);
    EXPECT_EQ(told.text(), "Cannot open " + pty.slavePath() +
                               ": the port is in use by another program: held by " + "minicom, PID " +
                               std::to_string(holder) + " (Device or resource busy)");
}
