#include "app/entry.h"

#include "app/port_choice.h"
#include "app/termination.h"
#include "board/describe.h"
#include "serial/log_line.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <QCoreApplication>
#include <sys/prctl.h>

namespace {

int listPorts(const CommandLine& options, const SystemPaths& paths)
{
    const PortChoice port = choosePort(options, rememberedPorts());
    const std::vector<PortInfo> ports = findPorts(paths);
    if (ports.empty())
        std::puts(kNoPortFound);
    else
        std::fputs(listPorts(ports, port.device, paths).c_str(), stdout);
    return 0;
}

int run(const Faces::Face& face, const CommandLine& options)
{
    if (face)
        return face(options);
    logLine(LogPriority::Error, "this executable only serves: start tavolin for the window or --send");
    return 2;
}

}  // namespace

void nameTheApplication()
{
    QCoreApplication::setApplicationName(QStringLiteral("tavolin"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TAVOLIN_VERSION));
}

QStringList argumentsOf(int argc, char** argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    return arguments;
}

int runCommandLine(int& argc, char** argv, const QStringList& arguments, const SystemPaths& paths,
                   const Faces& faces)
{
    CommandLine options;
    const bool parsed = options.parse(arguments);
    // Everything but the window runs without a display.
    std::optional<QCoreApplication> headless;
    if (!parsed || options.mode != CommandLine::Mode::Window) {
        headless.emplace(argc, argv);
        nameTheApplication();
    }
    if (!parsed) {
        // A bad config file is its line alone, as a compiler tells one: the usage is not at fault.
        if (options.errorIsTheFile())
            logText(LogPriority::Error, options.error().toStdString() + "\n");
        else
            logText(LogPriority::Error, "tavolin: " + options.error().toStdString() + "\n" +
                                            CommandLine::tryHelp().toStdString() + "\n");
        return 2;
    }
    switch (options.mode) {
    case CommandLine::Mode::Window: return run(faces.window, options);
    case CommandLine::Mode::Help: std::fputs(qPrintable(options.helpText()), stdout); return 0;
    case CommandLine::Mode::Version: std::printf("tavolin %s\n", TAVOLIN_VERSION); return 0;
    case CommandLine::Mode::ListPorts: return listPorts(options, paths);
    case CommandLine::Mode::Send:
    case CommandLine::Mode::State:
        // --send looks at the signals between its values and while it waits for input.
        Termination::stopGuardingTheStart();
        return run(faces.send, options);
    case CommandLine::Mode::Serve: return run(faces.serve, options);
    case CommandLine::Mode::CheckConfig: std::fputs(describeBoard(options.board).c_str(), stdout); return 0;
    case CommandLine::Mode::DetectChain: return run(faces.detectChain, options);
    }
    return 2;  // not reached: every mode is handled above
}

void prepareProcess()
{
    Termination::block();  // before any thread exists: every thread Qt starts inherits it
    Termination::guardTheStart();
    // The wait after each clock byte sleeps about one frame (87 us); the thread's default
    // 50 us of timer slack would add half as much again to every bit.
    if (::prctl(PR_SET_TIMERSLACK, 1000UL) != 0)
        logLine(LogPriority::Warning,
                std::string("cannot reduce the timer slack, transfers will be slower: ") +
                    std::strerror(errno));
}
