/* Preloaded before the fake UART: stamps each DTR change with the monotonic clock, so that
 * the bench can split a command's round trip at the transfer's start (DTR up) and its latch
 * (DTR down), and also when the node first read from its TCP connection after the latch
 * before (the command, as the node took it from its socket). LATCH_CLOCK_LOG=path gets a line
 * "up NS READ_NS" or "down NS" a change (READ_NS 0: nothing read); one write each, the same for
 * every program measured. A pwrite that takes over half a millisecond (the service's state file)
 * adds "pwrite NS TOOK_NS", a rename as slow "rename NS TOOK_NS". */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static long long firstRead; /* since the last latch */
/* What each descriptor is, looked up once: 0 not known yet, 1 a TCP socket, 2 anything else. */
static unsigned char kinds[4096];

static long long now_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static void noteRead(int fd, ssize_t got)
{
    if (got <= 0 || firstRead != 0 || fd < 0 || fd >= (int)sizeof kinds)
        return;
    if (kinds[fd] == 0) {
        struct sockaddr_storage a;
        socklen_t size = sizeof a;
        const int inet = getsockname(fd, (struct sockaddr*)&a, &size) == 0 &&
                         (a.ss_family == AF_INET || a.ss_family == AF_INET6);
        kinds[fd] = inet ? 1 : 2;
    }
    if (kinds[fd] == 1)
        firstRead = now_ns();
}

ssize_t read(int fd, void* buf, size_t n)
{
    static ssize_t (*next)(int, void*, size_t);
    if (!next)
        *(void**)&next = dlsym(RTLD_NEXT, "read"); /* POSIX's way round ISO C's cast */
    const ssize_t got = next(fd, buf, n);
    noteRead(fd, got);
    return got;
}

ssize_t recv(int fd, void* buf, size_t n, int flags)
{
    static ssize_t (*next)(int, void*, size_t, int);
    if (!next)
        *(void**)&next = dlsym(RTLD_NEXT, "recv");
    const ssize_t got = next(fd, buf, n, flags);
    noteRead(fd, got);
    return got;
}

int close(int fd)
{
    static int (*next)(int);
    if (!next)
        *(void**)&next = dlsym(RTLD_NEXT, "close");
    if (fd >= 0 && fd < (int)sizeof kinds)
        kinds[fd] = 0;
    return next(fd);
}

static int out = -2;

static void stamp(const char* line, int n)
{
    if (out == -2) {
        const char* path = getenv("LATCH_CLOCK_LOG");
        out = path ? open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
    }
    if (out >= 0 && write(out, line, (size_t)n) != n) {
        close(out);
        out = -1; /* the stamps stop; the program goes on */
    }
}

/* A call that took over half a millisecond since began, as "NAME NS TOOK_NS"; the call's errno
 * is left for its caller. */
static void noteIfSlow(const char* name, long long began)
{
    const long long took = now_ns() - began;
    if (took > 500000) {
        const int saved = errno;
        char line[64];
        stamp(line, snprintf(line, sizeof line, "%s %lld %lld\n", name, began, took));
        errno = saved;
    }
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t at)
{
    static ssize_t (*next)(int, const void*, size_t, off_t);
    if (!next)
        *(void**)&next = dlsym(RTLD_NEXT, "pwrite");
    const long long began = now_ns();
    const ssize_t done = next(fd, buf, n, at);
    noteIfSlow("pwrite", began);
    return done;
}

int rename(const char* from, const char* to)
{
    static int (*next)(const char*, const char*);
    if (!next)
        *(void**)&next = dlsym(RTLD_NEXT, "rename");
    const long long began = now_ns();
    const int done = next(from, to);
    noteIfSlow("rename", began);
    return done;
}

int ioctl(int fd, unsigned long request, ...)
{
    static int (*next)(int, unsigned long, void*);
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (!next)
        *(void**)&next = dlsym(RTLD_NEXT, "ioctl");
    const int result = next(fd, request, arg);
    if (result == 0 && (request == TIOCMBIS || request == TIOCMBIC) && (*(const int*)arg & TIOCM_DTR)) {
        char line[64];
        const int n = request == TIOCMBIS ? snprintf(line, sizeof line, "up %lld %lld\n", now_ns(), firstRead)
                                          : snprintf(line, sizeof line, "down %lld\n", now_ns());
        if (request == TIOCMBIC)
            firstRead = 0;
        stamp(line, n);
    }
    return result;
}
