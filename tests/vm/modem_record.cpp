// Preloaded into QEMU: gives the pty slaves its serial chardevs open the modem lines a pty
// lacks, and records, with the time, what the guest's UARTs put on each: the speed and
// framing QEMU sets, every change of RTS and DTR, and every byte it writes.
// With VM_CHAIN=PTY:REGISTERS, a chain of that many registers is wired back from that pty's
// RTS and bytes to its CTS, as wire_check models the wire: each byte a frame from when QEMU
// wrote it, the chain clocked at the end of its start bit; QEMU reads CTS by TIOCMGET.
//
// One line per event in $VM_RECORD:  <ns> <pty> speed <baud> <bits per frame>
//                                    <ns> <pty> lines <rts> <dtr>
//                                    <ns> <pty> data <hex bytes>
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>

namespace {

std::mutex lock;
int modemBits[4096];                   // per descriptor, what TIOCMGET answers
long long frameNs[4096], bitNs[4096];  // per descriptor, as QEMU's last tcsetattr set the speed

// The chain wired back, clocked lazily: every start bit that has ended by a look at the line
// clocks in RTS as it stood, since RTS changes are applied only after the clocks before them.
struct Chain {
    int pty = -1;
    int bits = 0;
    unsigned long long shifted = 0;
    long long busyUntil = 0;
    std::deque<long long> edges;

    void clockUntil(long long t, int rts)
    {
        while (!edges.empty() && edges.front() <= t) {
            shifted = (shifted << 1) | (rts ? 1u : 0u);
            if (bits < 64)
                shifted &= (1ULL << bits) - 1;
            edges.pop_front();
        }
    }
    bool qh() const { return bits > 0 && ((shifted >> (bits - 1)) & 1) != 0; }
} chain;

void configureChain()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    if (const char* given = std::getenv("VM_CHAIN")) {
        int pty = -1, registers = 0;
        if (std::sscanf(given, "%d:%d", &pty, &registers) == 2) {
            chain.pty = pty;
            chain.bits = 8 * registers;
        }
    }
}

template <class F> F real(const char* name)
{
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

long long nowNs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The pty number behind a descriptor, or -1 for anything that is not a pty slave.
int ptyNumber(int fd)
{
    struct stat st {};
    if (fd < 0 || fd >= 4096 || ::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return -1;
    const unsigned maj = major(st.st_rdev);
    if (maj < 136 || maj > 143)
        return -1;
    return static_cast<int>((maj - 136) * 256 + minor(st.st_rdev));
}

// One write(2) per line, on a descriptor opened with O_APPEND: lines from QEMU's
// threads never mix.
void record(long long ns, int pty, const char* text)
{
    static const int out = [] {
        const char* path = std::getenv("VM_RECORD");
        return path ? ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
    }();
    if (out < 0)
        return;
    char line[8192];
    const int n = std::snprintf(line, sizeof line, "%lld %d %s\n", ns, pty, text);
    static const auto put = real<ssize_t (*)(int, const void*, size_t)>("write");
    if (n > 0)
        (void)!put(out, line, static_cast<size_t>(n) < sizeof line ? n : sizeof line - 1);
}

void recordLines(long long ns, int pty, int bits)
{
    char text[32];
    std::snprintf(text, sizeof text, "lines %d %d", (bits & TIOCM_RTS) ? 1 : 0, (bits & TIOCM_DTR) ? 1 : 0);
    record(ns, pty, text);
}

// Each byte QEMU writes on the chain's pty: one frame, and one clock at its start bit's end
// (the chain's bytes are all 0xFF).
void clockBytes(int fd, int pty, long long ns, size_t count)
{
    configureChain();
    if (pty != chain.pty || fd >= 4096 || frameNs[fd] == 0)
        return;
    for (size_t i = 0; i < count; ++i) {
        const long long start = std::max(ns, chain.busyUntil);
        chain.busyUntil = start + frameNs[fd];
        chain.edges.push_back(start + bitNs[fd]);
    }
}

void recordData(long long ns, int pty, const iovec* iov, int count)
{
    char text[4096] = "data";
    size_t used = 4;
    for (int i = 0; i < count; ++i) {
        const auto* bytes = static_cast<const unsigned char*>(iov[i].iov_base);
        for (size_t j = 0; j < iov[i].iov_len && used + 4 < sizeof text; ++j)
            used += std::snprintf(text + used, sizeof text - used, " %02x", bytes[j]);
    }
    record(ns, pty, text);
}

unsigned baudOf(speed_t code)
{
    static const struct {
        speed_t code;
        unsigned baud;
    } table[] = {{B1200, 1200},       {B2400, 2400},      {B4800, 4800},     {B9600, 9600},
                 {B19200, 19200},     {B38400, 38400},    {B57600, 57600},   {B115200, 115200},
                 {B230400, 230400},   {B460800, 460800},  {B921600, 921600}, {B1000000, 1000000},
                 {B2000000, 2000000}, {B3000000, 3000000}};
    for (const auto& e : table)
        if (e.code == code)
            return e.baud;
    return 0;
}

}  // namespace

extern "C" {

int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    static const auto next = real<int (*)(int, unsigned long, void*)>("ioctl");
    if (request != TIOCMGET && request != TIOCMSET && request != TIOCMBIS && request != TIOCMBIC)
        return next(fd, request, arg);
    const int pty = ptyNumber(fd);
    if (pty < 0)
        return next(fd, request, arg);
    const long long ns = nowNs();
    std::lock_guard<std::mutex> hold(lock);
    configureChain();
    int& bits = modemBits[fd];
    const bool wired = pty == chain.pty;
    if (wired)
        chain.clockUntil(ns, bits & TIOCM_RTS);
    if (request == TIOCMGET) {
        *static_cast<int*>(arg) = bits | (wired && chain.qh() ? TIOCM_CTS : 0);
        return 0;
    }
    const int value = *static_cast<int*>(arg);
    const int old = bits;
    bits = (request == TIOCMSET   ? value
            : request == TIOCMBIS ? bits | value
                                  : bits & ~value) &
           (TIOCM_RTS | TIOCM_DTR);  // the inputs are the chain's, never what QEMU sets
    if ((old ^ bits) & (TIOCM_RTS | TIOCM_DTR))
        recordLines(ns, pty, bits);
    return 0;
}

int tcsetattr(int fd, int action, const struct termios* t) noexcept
{
    static const auto next = real<int (*)(int, int, const struct termios*)>("tcsetattr");
    const int pty = ptyNumber(fd);
    if (pty >= 0 && t) {
        const int size = (t->c_cflag & CSIZE) == CS5   ? 5
                         : (t->c_cflag & CSIZE) == CS6 ? 6
                         : (t->c_cflag & CSIZE) == CS7 ? 7
                                                       : 8;
        const int frame = 1 + size + ((t->c_cflag & PARENB) ? 1 : 0) + ((t->c_cflag & CSTOPB) ? 2 : 1);
        char text[48];
        const unsigned baud = baudOf(cfgetospeed(t));
        std::snprintf(text, sizeof text, "speed %u %d", baud, frame);
        std::lock_guard<std::mutex> hold(lock);
        if (fd < 4096 && baud) {
            bitNs[fd] = 1000000000LL / baud;
            frameNs[fd] = bitNs[fd] * frame;
        }
        record(nowNs(), pty, text);
    }
    return next(fd, action, t);
}

ssize_t writev(int fd, const struct iovec* iov, int count)
{
    static const auto next = real<ssize_t (*)(int, const struct iovec*, int)>("writev");
    const int pty = ptyNumber(fd);
    if (pty < 0)
        return next(fd, iov, count);
    const long long ns = nowNs();
    const ssize_t n = next(fd, iov, count);
    if (n > 0) {
        // Only what was taken: QEMU writes the rest again later.
        iovec taken[64];
        int used = 0;
        ssize_t left = n;
        for (int i = 0; i < count && used < 64 && left > 0; ++i) {
            taken[used].iov_base = iov[i].iov_base;
            taken[used].iov_len = static_cast<size_t>(left) < iov[i].iov_len ? left : iov[i].iov_len;
            left -= static_cast<ssize_t>(taken[used++].iov_len);
        }
        std::lock_guard<std::mutex> hold(lock);
        recordData(ns, pty, taken, used);
        clockBytes(fd, pty, ns, static_cast<size_t>(n));
    }
    return n;
}

ssize_t write(int fd, const void* buf, size_t size)
{
    static const auto next = real<ssize_t (*)(int, const void*, size_t)>("write");
    const int pty = ptyNumber(fd);
    if (pty < 0)
        return next(fd, buf, size);
    const long long ns = nowNs();
    const ssize_t n = next(fd, buf, size);
    if (n > 0) {
        const iovec taken{const_cast<void*>(buf), static_cast<size_t>(n)};
        std::lock_guard<std::mutex> hold(lock);
        recordData(ns, pty, &taken, 1);
        clockBytes(fd, pty, ns, static_cast<size_t>(n));
    }
    return n;
}

}  // extern "C"
