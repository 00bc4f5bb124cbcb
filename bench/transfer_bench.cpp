// ComPortOut over the real line code on a pseudo-terminal, whose missing modem lines and
// transmitter status the fake UART answers.
#include "driver/register_driver.h"
#include "serial/posix_line.h"
#include "serial/serial_control.h"
#include "tests/fixtures/fake_uart.h"
#include "tests/fixtures/pty.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <poll.h>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>

namespace {

std::atomic<long> allocations{0};

// Port 1 as the driver asks for it, but on the pty.
class PtyPort : public PosixLine {
public:
    explicit PtyPort(std::string path) : path_(std::move(path)) {}
    void open(const std::string&, const LineSettings& s) override { PosixLine::open(path_, s); }

private:
    std::string path_;
};

// The window's part of a transfer is its event pump; an idle one has nothing to do.
// The far end: reads what the transfers send, on its own thread, so that the pty never
// fills and the main thread's system calls are the transfers' alone.
class FarEnd {
public:
    explicit FarEnd(int master) : master_(master), thread_([this] { run(); }) {}
    ~FarEnd()
    {
        stop_ = true;
        thread_.join();
    }

private:
    void run()
    {
        char buf[512];
        while (!stop_) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0)
                (void)!::read(master_, buf, sizeof buf);
        }
    }
    int master_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Rig {
    Pty pty;
    SerialControl comm{std::make_unique<PtyPort>(pty.slavePath())};
    HeadlessPanel panel;
    RegisterDriver driver{comm, panel};
    FarEnd farEnd{pty.master()};

    Rig()
    {
        fake_uart_reset();
        driver.StartUp();
        for (int b : {0, 2, 5, 7})  // 0xA5
            driver.SetBit(static_cast<std::int16_t>(b));
    }
};

struct PerTransfer {
    double allocs, modemCalls, statusPolls;
};

// What the transfers did besides taking time: heap allocations and the calls the fake
// UART answered, counted from when this was made.
struct Counts {
    long allocs = allocations;
    int modemCalls = fake_uart_modem_calls();
    int statusPolls = fake_uart_status_polls();

    PerTransfer since(double transfers) const
    {
        const Counts now;
        return {(now.allocs - allocs) / transfers, (now.modemCalls - modemCalls) / transfers,
                (now.statusPolls - statusPolls) / transfers};
    }
};

void BM_ComPortOut(benchmark::State& state)
{
    Rig rig;
    const Counts before;
    for (auto _ : state)
        rig.driver.ComPortOut();
    const PerTransfer per = before.since(static_cast<double>(state.iterations()));
    state.counters["heap_allocs"] = per.allocs;
    state.counters["modem_calls"] = per.modemCalls;
    state.counters["status_polls"] = per.statusPolls;
}
BENCHMARK(BM_ComPortOut)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

// Counted, and otherwise plain malloc and free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n)
{
    ++allocations;
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

// "--transfers=N": set up, run N transfers and stop, for counting system calls from
// outside (the difference between N and 0 is the transfers' own). Also prints what the
// fake UART answered in place of the kernel, per transfer.
int main(int argc, char** argv)
{
    ::prctl(PR_SET_TIMERSLACK, 1000UL);  // as the program does at its start
    if (argc == 2 && std::strncmp(argv[1], "--transfers=", 12) == 0) {
        const long n = std::atol(argv[1] + 12);
        Rig rig;
        const Counts before;
        for (long i = 0; i < n; ++i)
            rig.driver.ComPortOut();
        if (n > 0) {
            const PerTransfer per = before.since(static_cast<double>(n));
            std::fprintf(stderr,
                         "per transfer: %.2f modem-line calls, %.2f status polls, %.2f heap allocations\n",
                         per.modemCalls, per.statusPolls, per.allocs);
        }
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
