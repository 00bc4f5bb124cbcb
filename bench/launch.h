/* What the timers share: a monotonic clock in microseconds, and starting the program
 * they time. */
#pragma once
#include <stdio.h>
#include <time.h>
#include <unistd.h>

static double now_us(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

/* Forks and runs argv[0] with its arguments; with quiet, its standard output is thrown
 * away. Returns the child's pid. */
static pid_t launch(char* argv[], int quiet)
{
    const pid_t pid = fork();
    if (pid == 0) {
        if (quiet && !freopen("/dev/null", "w", stdout))
            _exit(127);
        execvp(argv[0], argv);
        perror("exec");
        _exit(127);
    }
    return pid;
}
