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
#include <cstdio>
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

}  // namespace

int sendHeadless(const CommandLine& options, const QSettings& remembered, std::unique_ptr<Line> line,
                 const SystemPaths& paths)
{
    // Read, never written: a script's one-off options must not change what the desktop
    // entry starts.
    const PortChoice port = choosePort(options, remembered);
    // A service that owns the port takes each value as one PUT, over one connection.
    std::unique_ptr<ServiceClient> served;
    if (const std::optional<ServiceAddress> service = serviceFor(options, port.device)) {
        auto client = ServiceClient::open(*service);
        if (!client) {
            printError(SerialError(kServiceErrorNumber, client.error()));
            return 1;
        }
        served = std::move(*client);
    }
    SerialControl comm(std::move(line), port.device);
    HeadlessPanel panel([] { return !Termination::pending(); });
    RegisterDriver driver(comm, panel, port.settings());
    int status = 0;
    const bool sent = reportErrors(
        [&] {
            if (!served)
                driver.StartUp();
            const auto send = [&](std::uint64_t value) {
                Termination::actOnPending();  // a signal during the last transfer, now that DTR is low
                if (!served)
                    return driver.sendValue(value, options.bits);
                if (const Expected<ServedState> latched = served->put(value); !latched)
                    throw SerialError(kServiceErrorNumber, latched.error());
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
                    if (!read) {
                        logLine(LogPriority::Error, "standard input, line " + std::to_string(lineNumber) +
                                                        ": " + quotedForLog(word) + ": " + read.error());
                        status = 2;
                        return;
                    }
                    send(*read);
                }
            }
            Termination::actOnPending();
        },
        [&](const SerialError& error) { printError(withAdvice(error, port.device, paths)); });
    return sent ? status : 1;
}
