/*
 * Works from the command line alone: it lists ports, or starts the port up and sends each value in
 * turn. choosePort settles device and speed, and sendHeadless gives a RegisterDriver a serial
 * control and a panel that ignores painting. rememberPort runs only after StartUp has succeeded,
 * so a port that failed is not stored. An empty entry in options.values stands for standard input,
 * whose words are parsed and sent one by one.
 */
#include "headless.h"

#include "error_report.h"
#include "register_driver.h"
#include "serial_control.h"
#include "speeds.h"

#include <cctype>
#include <cstdio>
#include <QSettings>

namespace {

class NoWindow : public Panel {
public:
    void paintBit(int, std::uint32_t) override {}
    // True lets a drain go on: there is no window here whose closing could cut it short.
    bool pumpEvents() override { return true; }
};

// The next white-space separated word of standard input, counting lines; false at its end.
bool readWord(std::string& word, int& line)
{
    word.clear();
    // For "1\n2" the first call returns "1" with line still 1; the second reads the pushed-back
    // newline, raises line to 2 and returns "2" at the end of input. An int keeps EOF apart from
    // every byte value.
    for (int c; (c = std::getchar()) != EOF;) {
        if (!std::isspace(c)) {
            word += static_cast<char>(c);
            continue;
        }
        if (!word.empty()) {
            std::ungetc(c, stdin);  // its line is counted with the next word
            return true;
        }
        if (c == '\n')
            ++line;
    }
    return !word.empty();
}

}  // namespace

PortChoice choosePort(const CommandLine& options, const QSettings& settings)
{
    PortChoice port;
    if (options.port)
        port.device = *options.port;
    else if (const QString device = settings.value(QStringLiteral("port")).toString(); !device.isEmpty())
        port.device = device.toStdString();
    // A missing or malformed setting reads as 0. The stored speed is taken only if speedOfBaud
    // knows it; otherwise the one PortChoice starts with stays.
    const unsigned speed = settings.value(QStringLiteral("speed")).toUInt();
    if (options.speed)
        port.speed = *options.speed;
    else if (speedOfBaud(speed))
        port.speed = speed;
    return port;
}

void rememberPort(const CommandLine& options, const PortChoice& port, QSettings& settings)
{
    if (!options.port && !options.speed)
        return;
    // Unchanged: no write, which syncs to disk twice, on every run of a script.
    if (settings.value(QStringLiteral("port")).toString().toStdString() == port.device &&
        settings.value(QStringLiteral("speed")).toUInt() == port.speed)
        return;
    settings.setValue(QStringLiteral("port"), QString::fromStdString(port.device));
    settings.setValue(QStringLiteral("speed"), port.speed);
    // Written out now, so that status() can tell of a failure, which only warns: the port itself
    // has already started.
    settings.sync();
    if (settings.status() != QSettings::NoError)
        std::fprintf(stderr, "tavolin: cannot remember the port in %s; it is used this time only\n",
                     qPrintable(settings.fileName()));
}

int listPortsHeadless(const PortChoice& port, const SystemPaths& paths)
{
    const std::vector<PortInfo> ports = findPorts(paths);
    if (ports.empty())
        std::puts(kNoPortFound);
    else
        std::fputs(listPorts(ports, port.device, paths).c_str(), stdout);
    return 0;
}

int sendHeadless(const CommandLine& options, QSettings& remembered, std::unique_ptr<Line> line)
{
    const PortChoice port = choosePort(options, remembered);
    SerialControl comm(std::move(line), port.device);
    NoWindow panel;
    RegisterDriver driver(comm, panel, port.settings());
    int status = 0;
    const bool sent = reportErrors(
        [&] {
            driver.StartUp();
            rememberPort(options, port, remembered);
            for (const std::optional<std::uint64_t>& value : options.values) {
                if (value) {
                    driver.SendValue(*value, options.bits);
                    continue;
                }
                std::string word;
                int lineNumber = 1;
                while (readWord(word, lineNumber)) {
                    QString why;
                    const auto read = parseValue(QString::fromStdString(word), options.bits, &why);
                    if (!read) {
                        std::fprintf(stderr, "tavolin: standard input, line %d: \"%s\": %s\n", lineNumber,
                                     word.c_str(), qPrintable(why));
                        // Words before the bad one have already been sent. This return leaves the
                        // lambda without an error, so status 2 becomes the exit status, while a
                        // reported error gives 1.
                        status = 2;
                        return;
                    }
                    driver.SendValue(*read, options.bits);
                }
            }
        },
        printError);
    return sent ? status : 1;
}
