// ComPortOut over the real line code on a pseudo-terminal, whose missing modem lines and
// transmitter status the fake UART answers: as the pty's own (the status says "empty" at
// once), as a 16550 that says so when the frame has ended, and as an FTDI adapter; each
// with the chain read back and without.
#include "driver/register_driver.h"
#include "serial/posix_line.h"
#include "serial/serial_control.h"
#include "tests/fixtures/fake_uart.h"
#include "tests/fixtures/pty.h"
#include "tests/fixtures/usb_adapter.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>

namespace {

std::atomic<long> allocations{0};

// Port 1 as the driver asks for it, but on the pty.
class PtyPort : public PosixLine {
public:
    explicit PtyPort(std::string path, SystemPaths paths = {})
        : PosixLine(std::move(paths)), path_(std::move(path))
    {
    }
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

enum class Uart { Pty, Uart16550, Ftdi };

struct Rig {
    Pty pty;
    std::unique_ptr<UsbAdapter> adapter;
    SerialControl comm;
    HeadlessPanel panel;
    RegisterDriver driver{comm, panel};
    FarEnd farEnd{pty.master()};

    explicit Rig(Uart uart = Uart::Pty, bool readback = false)
        : adapter(uart == Uart::Ftdi ? std::make_unique<UsbAdapter>(pty.slavePath()) : nullptr),
          comm(std::make_unique<PtyPort>(pty.slavePath(), adapter ? adapter->paths : SystemPaths{}))
    {
        fake_uart_reset();
        fake_uart_model_16550(uart == Uart::Uart16550);
        if (uart == Uart::Ftdi)
            fake_uart_model_ftdi(1000);  // as the latency timer is held while read back
        if (readback) {
            fake_uart_set_chain(1, 0, 0, TIOCM_CTS, 0);
            driver.setReadback(ReadbackLine{});
        }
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

// Besides the wall time: the wire's eight frames, what each write call cost, and how long
// after each stop bit the next line change came (none before it, or "early" says so).
void BM_ComPortOut(benchmark::State& state, Uart uart, bool readback)
{
    Rig rig(uart, readback);
    const Counts before;
    const long writesBefore = fake_uart_writes();
    const long long writeNsBefore = fake_uart_write_ns();
    fake_uart_gap_stats gapsBefore{};
    fake_uart_gaps(&gapsBefore);
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state)
        rig.driver.ComPortOut();
    const double us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    const double n = static_cast<double>(state.iterations());
    const PerTransfer per = before.since(n);
    fake_uart_gap_stats gaps{};
    fake_uart_gaps(&gaps);
    const double wireUs = 8 * std::chrono::duration<double, std::micro>(
                                  LineSettings::parse(RegisterDriver::kSettings).frameTime())
                                  .count();
    state.counters["heap_allocs"] = per.allocs;
    state.counters["modem_calls"] = per.modemCalls;
    state.counters["status_polls"] = per.statusPolls;
    state.counters["above_wire_us_a_bit"] = (us / n - wireUs) / 8;
    state.counters["write_us"] = (fake_uart_write_ns() - writeNsBefore) / 1000.0 /
                                 static_cast<double>(fake_uart_writes() - writesBefore);
    state.counters["gap_us"] =
        (gaps.sumNs - gapsBefore.sumNs) / 1000.0 / static_cast<double>(gaps.count - gapsBefore.count);
    state.counters["early"] = static_cast<double>(gaps.early - gapsBefore.early);
}
BENCHMARK_CAPTURE(BM_ComPortOut, pty, Uart::Pty, false)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(1.0);
BENCHMARK_CAPTURE(BM_ComPortOut, 16550, Uart::Uart16550, false)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(1.0);
BENCHMARK_CAPTURE(BM_ComPortOut, 16550_readback, Uart::Uart16550, true)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(1.0);
BENCHMARK_CAPTURE(BM_ComPortOut, ftdi, Uart::Ftdi, false)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(1.0);
BENCHMARK_CAPTURE(BM_ComPortOut, ftdi_readback, Uart::Ftdi, true)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(1.0);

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
