#pragma once

// SIGINT, SIGTERM and SIGHUP never cut a transfer: the kernel lowers DTR when the port
// closes, and a falling DTR latches whatever the register holds, half a pattern included.
// So they are blocked in every thread from the start and stay pending until a face looks:
// a drain stops when one is pending, and once the outermost transfer has ended with DTR
// low the face acts on it. Between transfers a face acts at once (the window through
// fd() in its event loop, --send between values and while it waits for input).
namespace Termination {

using Action = void (*)(int signal);

// Blocks the three signals. Call it first in main(), before any thread exists, so that
// every thread Qt starts later inherits the mask.
void block();

// One of them is pending.
bool pending();

// Ends the process by the signal, as if it had never been blocked (status 130, 143, 129).
[[noreturn]] void endBy(int signal);

// Takes a pending signal, if any, and acts on it; false when none was pending.
bool actOnPending(Action act = endBy);

// Waits until the descriptor is readable, with the signals let through for the wait: one
// that comes while nothing is being sent ends the program at once.
void waitReadable(int descriptor);

// A descriptor that becomes readable while one is pending, for an event loop's notifier.
// Reading it is not needed: actOnPending takes the signal.
int fd();

// While the program starts, before a face looks at the signals itself: a thread of its own
// ends the program by SIGINT or SIGTERM as soon as one comes, whatever the start is waiting
// on (a file, a name's lookup, a display); inside a hold it waits for the hold's end. Started
// by prepareProcess(); a face stops it (never from inside a hold) when its own loop takes the
// signals from there on. A SIGHUP is always left to the face.
void guardTheStart();
void stopGuardingTheStart();

// Where the guard must not act: while the port's start-up runs, which a signal's exit would
// cut (closing the port lowers DTR, and a falling DTR latches half a pattern).
class StartHold {
public:
    StartHold();
    ~StartHold();
    StartHold(const StartHold&) = delete;
    StartHold& operator=(const StartHold&) = delete;
};

// What f returns, run inside a hold.
template <class F> auto whileHeld(F f)
{
    const StartHold hold;
    return f();
}

}  // namespace Termination
