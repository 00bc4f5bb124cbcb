/*
 * Checks that the processes holding a serial port open are found by device number and named with
 * their PIDs. Forked children open a pty slave under chosen process names and wait; the list is
 * taken while they live, and they are killed before it is compared. A last scan shows that ended
 * processes drop out.
 */
#include "serial/port_holder.h"
#include "tests/fixtures/pty.h"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

dev_t deviceOf(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_rdev;
}

// A child that opens the port under a name of its own and keeps it until killed.
pid_t holdInChild(const std::string& path, const char* name)
{
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_NAME, name);
        const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
        (void)!::write(ready[1], fd >= 0 ? "y" : "n", 1);
        ::pause();
        ::_exit(0);
    }
    // The read blocks until the child has tried its open, so no scan can run too early; 'n' means
    // the open failed.
    char answer = 0;
    EXPECT_EQ(::read(ready[0], &answer, 1), 1);
    EXPECT_EQ(answer, 'y');
    ::close(ready[0]);
    ::close(ready[1]);
    return pid;
}

// The wait reaps the child, so its PID is gone before the next scan.
void end(pid_t pid)
{
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

}  // namespace

TEST(PortHolder, NamesEachProcessThatHasThePortOpen)
{
    Pty pty;
    const dev_t device = deviceOf(pty.slavePath());
    EXPECT_TRUE(findPortHolders(device).empty()) << "the master is another device";

    const pid_t first = holdInChild(pty.slavePath(), "minicom");
    const pid_t second = holdInChild(pty.slavePath(), "picocom");
    const auto holders = findPortHolders(device);
    // Ended before the ASSERT below, which returns from the test on failure and would leave both
    // children paused.
    end(first);
    end(second);

    ASSERT_EQ(holders.size(), 2u);
    EXPECT_EQ(holders[0].pid, std::min(first, second));
    // PIDs can wrap, so the second child may have the lower one; the text follows PID order either
    // way.
    EXPECT_EQ(describeHolders(holders), first < second ? "held by minicom, PID " + std::to_string(first) +
                                                             ", picocom, PID " + std::to_string(second)
                                                       : "held by picocom, PID " + std::to_string(second) +
                                                             ", minicom, PID " + std::to_string(first));
    EXPECT_TRUE(findPortHolders(device).empty()) << "a holder that ended is not named";
}

TEST(PortHolder, SaysWhenItCannotTell)
{
    EXPECT_EQ(describeHolders({}), "which program holds it cannot be told from /proc");
    EXPECT_TRUE(findPortHolders(deviceOf("/dev/null"), "/nonexistent").empty());
}
