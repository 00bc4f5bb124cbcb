#include "app/termination.h"

#include "serial/posix_line.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>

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

int fd()
{
    static const int descriptor = [] {
        const sigset_t set = signals();
        return ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    }();
    return descriptor;
}

}  // namespace Termination
