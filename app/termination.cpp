#include "app/termination.h"

#include "serial/posix_line.h"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <thread>
#include <unistd.h>

namespace Termination {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int s : kSignals)
        sigaddset(&set, s);
    return set;
}

// The start's guard: held by a hold, and by the guard while it looks; stopped for good once
// a face takes the signals. The wake tells the guard's thread that it has been stopped. It
// ends the program by SIGINT and SIGTERM; a SIGHUP waits for the face, which may take it
// for something else than an end.
struct Guard {
    std::mutex holding;
    bool stopped = false;
    int wake = -1;
    int ending = -1;  // a signalfd of SIGINT and SIGTERM
};

Guard& guard()
{
    static Guard* const instance = new Guard;  // never destroyed: the thread may outlive main()
    return *instance;
}

sigset_t endingSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

void watchTheStart()
{
    Guard& g = guard();
    const sigset_t ends = endingSignals();
    for (;;) {
        pollfd watched[] = {{g.ending, POLLIN, 0}, {g.wake, POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0)
            continue;  // EINTR
        const std::lock_guard<std::mutex> lock(g.holding);
        if (g.stopped)
            return;
        const timespec now{};
        if (const int signal = ::sigtimedwait(&ends, nullptr, &now); signal > 0)
            endBy(signal);
    }
}

}  // namespace

void block()
{
    const sigset_t set = signals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool pending()
{
    sigset_t waiting;
    if (::sigpending(&waiting) != 0)
        return false;
    for (int s : kSignals)
        if (sigismember(&waiting, s) == 1)
            return true;
    return false;
}

void endBy(int signal)
{
    PosixLine::closeAll();  // a signal's exit skips the destructors that would
    std::signal(signal, SIG_DFL);
    std::fflush(nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::raise(signal);                                // pending again, now for this thread
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);  // and delivered here, by its default action
    std::_Exit(128 + signal);                       // only if the default action was ignored
}

bool actOnPending(Action act)
{
    const sigset_t set = signals();
    const timespec now{};
    const int signal = ::sigtimedwait(&set, nullptr, &now);
    if (signal <= 0)
        return false;
    act(signal);
    return true;
}

void waitReadable(int descriptor)
{
    sigset_t open;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &open);
    for (int s : kSignals)
        sigdelset(&open, s);
    pollfd p{descriptor, POLLIN, 0};
    ::ppoll(&p, 1, nullptr, &open);  // an error or EINTR: the caller's read says what there is
}

void guardTheStart()
{
    Guard& g = guard();
    const sigset_t ends = endingSignals();
    g.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    g.ending = ::signalfd(-1, &ends, SFD_CLOEXEC | SFD_NONBLOCK);
    if (g.wake < 0 || g.ending < 0)
        return;  // no guard: the start still ends by a signal, once a face looks
    std::thread(watchTheStart).detach();
}

void stopGuardingTheStart()
{
    Guard& g = guard();
    {
        const std::lock_guard<std::mutex> lock(g.holding);
        if (g.stopped || g.wake < 0)
            return;
        g.stopped = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(g.wake, &one, sizeof one);
}

StartHold::StartHold()
{
    guard().holding.lock();
}

StartHold::~StartHold()
{
    guard().holding.unlock();
}

int fd()
{
    static const int descriptor = [] {
        const sigset_t set = signals();
        return ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    }();
    return descriptor;
}

}  // namespace Termination
