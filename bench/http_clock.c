/* Preloaded before the fake UART into `tavolin --serve`: stamps, with the monotonic clock, the
 * points of a kept-alive PUT's way through the service, so that bench/serve_parts can split its
 * round trip into parts. R: a PUT's request read from its socket; U: DTR up (the transfer
 * starts); C: a clock byte written; D: DTR down (the latch); M: the connection resumed for its
 * answer; S: the answer handed to the socket; P: the event loop polls. Kept in memory and
 * written to HTTP_CLOCK_LOG at the exit, a line "KIND NS" each, so that the stamps cost no
 * system call of their own. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kMost = 1 << 20 };
static struct {
    long long ns;
    char kind;
} stamps[kMost];
static int count;

static void stamp(char kind)
{
    if (count == kMost)
        return;
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    stamps[count].ns = (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
    stamps[count++].kind = kind;
}

/* The next definition of each call, looked up once (POSIX's way round ISO C's cast). */
#define NEXT(name)                                                                                           \
    if (!real)                                                                                               \
    *(void**)&real = dlsym(RTLD_NEXT, name)

ssize_t recv(int fd, void* buffer, size_t length, int flags)
{
    static ssize_t (*real)(int, void*, size_t, int);
    NEXT("recv");
    const ssize_t got = real(fd, buffer, length, flags);
    if (got > 3 && memcmp(buffer, "PUT", 3) == 0)
        stamp('R');
    return got;
}

ssize_t sendmsg(int fd, const struct msghdr* message, int flags)
{
    static ssize_t (*real)(int, const struct msghdr*, int);
    NEXT("sendmsg");
    stamp('S');
    return real(fd, message, flags);
}

ssize_t write(int fd, const void* buffer, size_t length)
{
    static ssize_t (*real)(int, const void*, size_t);
    NEXT("write");
    if (length == 1 && *(const unsigned char*)buffer == 0xFF)
        stamp('C');
    return real(fd, buffer, length);
}

int poll(struct pollfd* fds, nfds_t n, int timeout)
{
    static int (*real)(struct pollfd*, nfds_t, int);
    NEXT("poll");
    stamp('P');
    return real(fds, n, timeout);
}

void MHD_resume_connection(void* connection)
{
    static void (*real)(void*);
    NEXT("MHD_resume_connection");
    stamp('M');
    real(connection);
}

int ioctl(int fd, unsigned long request, ...)
{
    static int (*real)(int, unsigned long, ...);
    NEXT("ioctl");
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    if ((request == TIOCMBIS || request == TIOCMBIC) && arg && (*(int*)arg & TIOCM_DTR))
        stamp(request == TIOCMBIS ? 'U' : 'D');
    return real(fd, request, arg);
}

__attribute__((destructor)) static void written(void)
{
    const char* path = getenv("HTTP_CLOCK_LOG");
    FILE* out = path ? fopen(path, "w") : NULL;
    if (!out)
        return;
    for (int i = 0; i < count; ++i)
        fprintf(out, "%c %lld\n", stamps[i].kind, stamps[i].ns);
    fclose(out);
}
