#include "app/send.h"

#include "app/advice.h"
#include "app/port_choice.h"
#include "app/service_client.h"
#include "app/termination.h"
#include "driver/register_driver.h"
#include "driver/value_text.h"
#include "serial/error_report.h"
#include "serial/log_line.h"
#include "serial/serial_control.h"
#include "service/log_text.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <poll.h>
#include <unistd.h>

namespace {

// The words of standard input, separated by white space or commas, with # starting a
// comment to the end of its line; lines counted for the errors. Read without stdio's
// buffer, so that a wait for input can let a termination signal end the program at once.
class InputWords {
public:
    // The next word and the line it is on; false at the input's end.
    bool next(std::string& word, int& line)
    {
        word.clear();
        for (int c; (c = get()) != EOF;) {
            if (c == '#' && word.empty()) {
                while ((c = get()) != EOF && c != '\n') {
                }
                if (c == EOF)
                    break;
            }
            if (!separatesValues(static_cast<char>(c)) && c != '#') {
                word += static_cast<char>(c);
                continue;
            }
            if (!word.empty()) {
                --pos_;  // its line is counted with the next word
                line = line_;
                return true;
            }
            if (c == '\n')
                ++line_;
        }
        line = line_;
        return !word.empty();
    }

private:
    int get()
    {
        while (pos_ == len_) {
            if (ended_)
                return EOF;
            Termination::waitReadable(STDIN_FILENO);
            const ssize_t n = ::read(STDIN_FILENO, buffer_, sizeof buffer_);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            ended_ = n <= 0;
            pos_ = 0;
            len_ = n > 0 ? static_cast<std::size_t>(n) : 0;
        }
        return static_cast<unsigned char>(buffer_[pos_++]);
    }

    char buffer_[4096];
    std::size_t pos_ = 0, len_ = 0;
    bool ended_ = false;
    int line_ = 1;
};

// The wait between the latches of a break before make; a signal ends it, and the program,
// at once: the first latch has left every member of the interlock off.
void waitDeadTime(std::uint32_t ms)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
    for (Clock::time_point now; (now = Clock::now()) < end;) {
        pollfd signalled{Termination::fd(), POLLIN, 0};
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now).count();
        if (::poll(&signalled, 1, static_cast<int>(left)) > 0)
            Termination::actOnPending();
    }
}

// The service that owns the port, when one does; none when the port is to be opened here.
Expected<std::unique_ptr<ServiceClient>> serviceOf(const CommandLine& options, const std::string& device)
{
    const std::optional<ServiceAddress> service = serviceFor(options, device);
    if (!service)
        return std::unique_ptr<ServiceClient>();
    return ServiceClient::open(*service);
}

// One value through the service: its refusal, an interlock's (409) among them, is an error
// as a port's is, so that what follows is not sent.
std::string sendServed(ServiceClient& service, std::uint64_t value)
{
    Termination::actOnPending();  // a signal during the last request, now that it is answered
    if (const Expected<ServedState> latched = service.put(value); !latched)
        throw SerialError(kServiceErrorNumber, latched.error());
    return std::string();
}

std::string refusal(std::uint64_t value, const std::string& why)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return std::string("--send ") + text + ": " + why;
}

}  // namespace

int sendHeadless(const CommandLine& options, const QSettings& remembered, std::unique_ptr<Line> line,
                 const SystemPaths& paths)
{
    // Read, never written: a script's one-off options must not change what the desktop
    // entry starts.
    const PortChoice port = choosePort(options, remembered);
    // A service that owns the port takes each value as one PUT, over one connection, under
    // the board it drives: its interlocks hold, whatever this user's own file says.
    Expected<std::unique_ptr<ServiceClient>> served = serviceOf(options, port.device);
    const Expected<ServedState> servedState = !served   ? unexpected(served.error())
                                              : *served ? (*served)->state()
                                                        : Expected<ServedState>(ServedState{});
    if (!servedState) {
        printError(SerialError(kServiceErrorNumber, servedState.error()));
        return 1;
    }
    const Board& board = *served ? servedState->board : options.board;
    // A value the interlocks refuse stops the run before anything goes on the wire.
    for (const std::optional<std::uint64_t>& value : options.values)
        if (const Expected<void> allowed = value ? board.check(*value) : Expected<void>(); !allowed) {
            logLine(LogPriority::Error, refusal(*value, allowed.error()));
            return 1;
        }
    SerialControl comm(std::move(line), port.device);
    HeadlessPanel panel([] { return !Termination::pending(); });
    RegisterDriver driver(comm, panel, port.settings());
    int status = 0;
    const bool sent = reportErrors(
        [&] {
            if (!*served)
                driver.StartUp();
            std::optional<std::uint64_t> latched;  // what the register holds is unknown at first
            const auto send = [&](std::uint64_t value) {
                if (*served) {
                    const Expected<void> allowed = board.check(value);
                    return allowed ? sendServed(**served, value) : allowed.error();
                }
                const Expected<std::vector<Latch>> latches = options.board.plan(latched, value);
                if (!latches)
                    return latches.error();
                for (const Latch& latch : *latches) {
                    waitDeadTime(latch.waitMs);
                    Termination::actOnPending();  // a signal during the last transfer, now that DTR is low
                    driver.sendValue(latch.value, options.bits);
                }
                latched = value;
                return std::string();
            };
            for (const std::optional<std::uint64_t>& value : options.values) {
                if (value) {
                    send(*value);
                    continue;
                }
                InputWords input;
                std::string word;
                int lineNumber = 1;
                while (input.next(word, lineNumber)) {
                    const auto read = parseValue(word, options.bits);
                    const std::string refused = read ? send(*read) : std::string();
                    if (!read || !refused.empty()) {
                        logLine(LogPriority::Error, "standard input, line " + std::to_string(lineNumber) +
                                                        ": " + quotedForLog(word) + ": " +
                                                        (read ? refused : read.error()));
                        status = read ? 1 : 2;
                        return;
                    }
                }
            }
            Termination::actOnPending();
        },
        [&](const SerialError& error) { printError(withAdvice(error, port.device, paths)); });
    return sent ? status : 1;
}
