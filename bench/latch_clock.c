/* Preloaded before the fake UART: stamps each DTR change with the monotonic clock, so that
 * the bench can split a command's round trip at the transfer's start (DTR up) and its latch
 * (DTR down). LATCH_CLOCK_LOG=path gets one line "up|down NANOSECONDS" a change; one write
 * each, the same for every program measured. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

int ioctl(int fd, unsigned long request, ...)
{
    static int (*next)(int, unsigned long, void*);
    static int out = -2;
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (!next)
        *(void**)&next = dlsym(RTLD_NEXT, "ioctl");  /* POSIX's way round ISO C's cast */
    const int result = next(fd, request, arg);
    if (result == 0 && (request == TIOCMBIS || request == TIOCMBIC) && (*(const int*)arg & TIOCM_DTR)) {
        if (out == -2) {
            const char* path = getenv("LATCH_CLOCK_LOG");
            out = path ? open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
        }
        if (out >= 0) {
            struct timespec t;
            clock_gettime(CLOCK_MONOTONIC, &t);
            char line[48];
            const int n = snprintf(line, sizeof line, "%s %lld\n", request == TIOCMBIS ? "up" : "down",
                                   (long long)t.tv_sec * 1000000000LL + t.tv_nsec);
            if (write(out, line, (size_t)n) != n) {
                close(out);
                out = -1;  /* the stamps stop; the program goes on */
            }
        }
    }
    return result;
}
