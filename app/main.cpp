#include "posix_line.h"
#include "program.h"
#include "termination.h"

#include <cstdio>
#include <sys/prctl.h>

int main(int argc, char* argv[])
{
    Termination::block();  // before any thread exists: every thread Qt starts inherits it
    // The wait after each clock byte sleeps about one frame (87 us); the thread's default
    // 50 us of timer slack would add half as much again to every bit.
    if (::prctl(PR_SET_TIMERSLACK, 1000UL) != 0)
        std::perror("tavolin: cannot reduce the timer slack, transfers will be slower");
    return runTavolin(argc, argv, std::make_unique<PosixLine>());
}
