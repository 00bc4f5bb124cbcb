#pragma once

// SIGINT, SIGTERM and SIGHUP never cut a transfer: the kernel lowers DTR when the port
// closes, and a falling DTR latches whatever the register holds, half a pattern included.
// Outside a transfer a signal is acted on at once; inside one it is held until the
// outermost transfer has ended with DTR low.
namespace SignalHold {

using Action = void (*)(int signal);

// Ends the process by the signal, as if it had never been caught (status 130, 143, 129).
void endBySignal(int signal);

// Installs the handlers. Call it from the thread that runs the transfers: a signal that
// reaches another thread is passed on to that one.
void install(Action action = endBySignal);

// A held signal is waiting: the drain stops for it as for a closed window.
bool pending();

// Marks a transfer running for its lifetime. finished() says it has ended with DTR low and
// acts on a held signal; a transfer left by an exception acts on nothing, so that the
// error is what gets reported.
class Transfer {
public:
    Transfer();
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    void finished();

private:
    bool running_ = true;
};

}  // namespace SignalHold
