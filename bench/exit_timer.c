/* Starts a program and prints how long it took from its exec to its exit, in
 * microseconds, and its exit status; what the program prints on standard output is
 * thrown away. Usage: exit_timer PROGRAM [ARGS...] */
#define _GNU_SOURCE
#include <sys/wait.h>

#include "bench/launch.h"

int main(int argc, char* argv[])
{
    if (argc < 2) {
        fprintf(stderr, "usage: exit_timer PROGRAM [ARGS...]\n");
        return 2;
    }
    const double start = now_us();
    const pid_t pid = launch(argv + 1, 1);
    int status = 0;
    waitpid(pid, &status, 0);
    printf("%.0f %d\n", now_us() - start, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    return 0;
}
