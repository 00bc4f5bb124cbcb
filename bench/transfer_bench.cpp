// ComPortOut over the real line code on a pseudo-terminal, whose missing modem lines and
// transmitter status the fake UART answers.
#include "fake_uart.h"
#include "posix_line.h"
#include "pty.h"
#include "register_driver.h"
#include "serial_control.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <poll.h>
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
class IdlePanel : public Panel {
public:
    void paintBit(int, std::uint32_t) override {}
    bool pumpEvents() override { return true; }
};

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
    long bytes() const { return bytes_; }

private:
    void run()
    {
        char buf[512];
        while (!stop_) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) {
                const ssize_t n = ::read(master_, buf, sizeof buf);
                if (n > 0)
                    bytes_ += n;
            }
        }
    }
    int master_;
    std::atomic<bool> stop_{false};
    std::atomic<long> bytes_{0};
    std::thread thread_;
};

struct Rig {
    Pty pty;
    SerialControl comm{std::make_unique<PtyPort>(pty.slavePath())};
    IdlePanel panel;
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

void BM_ComPortOut(benchmark::State& state)
{
    Rig rig;
    const long allocsBefore = allocations;
    const int modemBefore = fake_uart_modem_calls(), pollsBefore = fake_uart_status_polls();
    for (auto _ : state)
        rig.driver.ComPortOut();
    const double n = static_cast<double>(state.iterations());
    state.counters["heap_allocs"] = (allocations - allocsBefore) / n;
    state.counters["modem_calls"] = (fake_uart_modem_calls() - modemBefore) / n;
    state.counters["status_polls"] = (fake_uart_status_polls() - pollsBefore) / n;
}
BENCHMARK(BM_ComPortOut)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);

} // namespace

// Counted, and otherwise plain malloc and free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n)
{
    ++allocations;
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

// "--transfers=N": set up, run N transfers and stop, for counting system calls from
// outside (the difference between N and 0 is the transfers' own). Also prints what the
// fake UART answered in place of the kernel, per transfer.
int main(int argc, char** argv)
{
    if (argc == 2 && std::strncmp(argv[1], "--transfers=", 12) == 0) {
        const long n = std::atol(argv[1] + 12);
        Rig rig;
        const int modemBefore = fake_uart_modem_calls(), pollsBefore = fake_uart_status_polls();
        const long allocsBefore = allocations;
        for (long i = 0; i < n; ++i)
            rig.driver.ComPortOut();
        if (n > 0)
            std::fprintf(stderr, "per transfer: %.2f modem-line calls, %.2f status polls, %.2f heap allocations\n",
                         double(fake_uart_modem_calls() - modemBefore) / n,
                         double(fake_uart_status_polls() - pollsBefore) / n,
                         double(allocations - allocsBefore) / n);
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
