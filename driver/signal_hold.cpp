/*
 * Defers termination signals while a transfer runs. onSignal() acts at once or stores the signal
 * in held, depending on depth, which Transfer objects raise and lower; finished() on the outermost
 * one then delivers what was held. install() records the calling thread as the one that handles
 * signals.
 */
#include "signal_hold.h"

#include <atomic>
#include <csignal>
#include <pthread.h>
#include <unistd.h>

namespace SignalHold {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

std::atomic<int> depth{0};  // transfers running, nested ones included
volatile std::sig_atomic_t held = 0;
Action act = endBySignal;
pid_t transferThread = 0;

void onSignal(int signal)
{
    if (::gettid() != transferThread) {
        ::tgkill(::getpid(), transferThread, signal);
        return;
    }
    // A later signal overwrites an earlier held one, so one action follows the transfer.
    if (depth.load() > 0)
        held = signal;
    else
        act(signal);
}

void actOnHeld()
{
    if (depth.load() == 0 && held != 0) {
        const int signal = held;
        // Cleared before acting, so an action that returns does not leave the signal to be
        // delivered again.
        held = 0;
        act(signal);
    }
}

}  // namespace

void endBySignal(int signal)
{
    std::signal(signal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);  // a handler runs with its signal blocked
    std::raise(signal);
}

void install(Action action)
{
    act = action;
    held = 0;
    transferThread = ::gettid();
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (int s : kSignals)
        sigaddset(&sa.sa_mask, s);  // one handler at a time
    for (int s : kSignals)
        ::sigaction(s, &sa, nullptr);
}

bool pending()
{
    return held != 0;
}

Transfer::Transfer()
{
    ++depth;
}

Transfer::~Transfer()
{
    if (running_)
        --depth;
}

void Transfer::finished()
{
    // Keeps the destructor from lowering depth a second time.
    running_ = false;
    --depth;
    actOnHeld();
}

}  // namespace SignalHold
