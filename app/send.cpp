#include "app/send.h"

#include "app/advice.h"
#include "app/port_choice.h"
#include "app/port_sequence.h"
#include "app/service_client.h"
#include "app/show_state.h"
#include "app/termination.h"
#include "driver/register_driver.h"
#include "driver/value_text.h"
#include "serial/error_report.h"
#include "serial/log_line.h"
#include "serial/serial_control.h"
#include "service/log_text.h"

#include <cerrno>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <unistd.h>
#include <variant>

namespace {

// The words of standard input, separated by white space or commas, with # starting a
// comment to the end of its line; lines counted for the errors. Read without stdio's
// buffer, so that a wait for input can let a termination signal end the program at once.
class InputWords {
public:
    // wait: until standard input is readable; by default with the signals let through.
    explicit InputWords(std::function<void()> wait = [] { Termination::waitReadable(STDIN_FILENO); })
        : wait_(std::move(wait))
    {
    }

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
            wait_();
            const ssize_t n = ::read(STDIN_FILENO, buffer_, sizeof buffer_);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            ended_ = n <= 0;
            pos_ = 0;
            len_ = n > 0 ? static_cast<std::size_t>(n) : 0;
        }
        return static_cast<unsigned char>(buffer_[pos_++]);
    }

    std::function<void()> wait_;
    char buffer_[4096];
    std::size_t pos_ = 0, len_ = 0;
    bool ended_ = false;
    int line_ = 1;
};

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
Expected<void> sendServed(ServiceClient& service, std::uint64_t value)
{
    Termination::actOnPending();  // a signal during the last request, now that it is answered
    if (const Expected<ServedState> latched = service.put(value); !latched)
        throw SerialError(kServiceErrorNumber, latched.error());
    return {};
}

// The outputs' options through the service: one PATCH, read against the service's own board.
Expected<void> patchServed(ServiceClient& service, const OutputsChange& change)
{
    Termination::actOnPending();
    nlohmann::json body = nlohmann::json::object();
    const auto names = [](const std::vector<OutputRef>& refs) {
        nlohmann::json list = nlohmann::json::array();
        for (const OutputRef& r : refs)
            std::visit([&](const auto& v) { list.push_back(v); }, r);
        return list;
    };
    if (!change.on.empty())
        body["on"] = names(change.on);
    if (!change.off.empty())
        body["off"] = names(change.off);
    if (!change.toggle.empty())
        body["toggle"] = names(change.toggle);
    // A list of buttons, each for its own pulse_ms, or an object of output to milliseconds.
    if (!change.pulse.empty()) {
        const bool timed = change.pulse.front().second.has_value();
        nlohmann::json pulses = timed ? nlohmann::json::object() : nlohmann::json::array();
        for (const auto& [r, ms] : change.pulse) {
            if (ms.has_value() != timed)
                return unexpected("--pulse: through the service give every output its =MS, or none of them");
            const std::string name = std::holds_alternative<std::string>(r)
                                         ? std::get<std::string>(r)
                                         : std::to_string(std::get<std::int64_t>(r));
            if (timed)
                pulses[name] = *ms;
            else
                pulses.push_back(name);
        }
        body["pulse"] = pulses;
    }
    if (const Expected<ServedState> latched = service.patch(body.dump(), "switch the outputs"); !latched)
        throw SerialError(kServiceErrorNumber, latched.error());
    return {};
}

std::string refusal(std::uint64_t value, const std::string& why)
{
    return "--send " + hexValueText(value) + ": " + why;
}

}  // namespace

int sendHeadless(const CommandLine& options, const QSettings& remembered, std::unique_ptr<Line> line,
                 const SystemPaths& paths)
{
    // Read, never written: a script's one-off options must not change what the desktop
    // entry starts.
    const PortChoice port = choosePort(options, remembered);
    if (options.mode == CommandLine::Mode::State)
        return showState(options, port.device, paths);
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
    // The service's line and width are its own: a client's other ones would be dropped unsaid.
    if (*served) {
        const std::string where = (*served)->address().name();
        if (options.bitsGiven && options.bits != servedState->bits) {
            logLine(LogPriority::Error, "--bits " + std::to_string(options.bits) + ": the service at " +
                                            where + " drives " + std::to_string(servedState->bits) +
                                            " bits; give --bits " + std::to_string(servedState->bits) +
                                            " or none");
            return 2;
        }
        if (options.speed && servedState->speed && *options.speed != *servedState->speed) {
            logLine(LogPriority::Error,
                    "--speed " + std::to_string(*options.speed) + ": the service at " + where +
                        " runs the line at " + std::to_string(*servedState->speed) + " baud; give --speed " +
                        std::to_string(*servedState->speed) + " or none, or restart the service with it");
            return 2;
        }
    }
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
            std::optional<PortSequence> own;
            if (!*served) {
                own.emplace(driver, options.board, options.bits, readbackLineOf(options.config));
                // Names and rules first: a change refused opens no port.
                if (options.outputs)
                    if (const Expected<void> allowed = own->check(RegisterChange::outputs(*options.outputs));
                        !allowed) {
                        logLine(LogPriority::Error, allowed.error());
                        status = 1;
                        return;
                    }
                driver.StartUp();
            }
            const auto send = [&](std::uint64_t value) -> Expected<void> {
                if (*served) {
                    if (const Expected<void> allowed = board.check(value); !allowed)
                        return allowed;
                    return sendServed(**served, value);
                }
                return own->apply(RegisterChange::wholeValue(value));
            };
            if (options.outputs) {
                const Expected<void> switched = *served
                                                    ? patchServed(**served, *options.outputs)
                                                    : own->apply(RegisterChange::outputs(*options.outputs));
                if (!switched) {
                    logLine(LogPriority::Error, switched.error());
                    status = 1;
                }
            }
            for (const std::optional<std::uint64_t>& value : options.values) {
                if (value) {
                    if (const Expected<void> latched = send(*value); !latched) {
                        logLine(LogPriority::Error, refusal(*value, latched.error()));
                        status = 1;
                        return;
                    }
                    continue;
                }
                InputWords input = own ? InputWords([&] { own->waitReadable(STDIN_FILENO); }) : InputWords();
                std::string word;
                int lineNumber = 1;
                while (input.next(word, lineNumber)) {
                    const auto read = parseValue(word, options.bits);
                    const Expected<void> latched = read ? send(*read) : Expected<void>();
                    if (!read || !latched) {
                        logLine(LogPriority::Error, "standard input, line " + std::to_string(lineNumber) +
                                                        ": " + quotedForLog(word) + ": " +
                                                        (read ? latched.error() : read.error()));
                        status = read ? 1 : 2;
                        return;
                    }
                }
            }
            // What the changes owe (a button's release, a pulse, a max_on_s) goes out before the end.
            if (own)
                own->finish();
            Termination::actOnPending();
            // Latched is not yet taken: with a wire back, a script learns when the chain said otherwise.
            if (const auto answer = own ? own->confirmation() : std::nullopt;
                answer && answer->confirmed == false && own->value()) {
                logLine(LogPriority::Error,
                        "latched " + hexValueText(*own->value()) +
                            ", but the chain's answer does not confirm it: " + answer->problem);
                status = 1;
            }
        },
        [&](const SerialError& error) { printError(withAdvice(error, port.device, paths)); });
    return sent ? status : 1;
}
