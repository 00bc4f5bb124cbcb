/*
 * Parses the command line before any application object exists, because the result decides which
 * kind to create. A window needs QApplication; help, version, port listing and sending run under
 * QCoreApplication, which needs no display. Both ways draw on the same remembered settings, and
 * the given line goes to whichever of them sends.
 */
#include "program.h"

#include "command_line.h"
#include "form1.h"
#include "headless.h"
#include "signal_hold.h"

#include <cstdio>
#include <QApplication>

namespace {

// The remembered choice lives in the user's config folder: ~/.config/tavolin/tavolin.conf.
QSettings remembered()
{
    // QSettings can be neither copied nor moved, so it has to be built in the return statement
    // itself.
    return QSettings(QStringLiteral("tavolin"), QStringLiteral("tavolin"));
}

void nameTheApplication()
{
    QCoreApplication::setApplicationName(QStringLiteral("tavolin"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TAVOLIN_VERSION));
}

int runWithoutWindow(int& argc, char** argv, const CommandLine& options, bool parsed,
                     std::unique_ptr<Line> line, const SystemPaths& paths)
{
    QCoreApplication app(argc, argv);
    nameTheApplication();
    if (!parsed) {
        std::fprintf(stderr, "tavolin: %s\n%s\n", qPrintable(options.error()),
                     qPrintable(options.usageLine()));
        return 2;
    }
    switch (options.mode) {
    case CommandLine::Mode::Help: std::fputs(qPrintable(options.helpText()), stdout); return 0;
    case CommandLine::Mode::Version: std::printf("tavolin %s\n", TAVOLIN_VERSION); return 0;
    case CommandLine::Mode::ListPorts: return listPortsHeadless(choosePort(options, remembered()), paths);
    // Only sending is left here: the window mode gets this far only with a failed parse, which has
    // returned 2 above.
    default: {
        SignalHold::install();
        QSettings settings = remembered();
        return sendHeadless(options, settings, std::move(line));
    }
    }
}

}  // namespace

int runTavolin(int& argc, char** argv, std::unique_ptr<Line> line, const SystemPaths& paths)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    CommandLine options;
    const bool parsed = options.parse(arguments);
    if (!parsed || options.mode != CommandLine::Mode::Window)
        return runWithoutWindow(argc, argv, options, parsed, std::move(line), paths);

    QApplication app(argc, argv);
    nameTheApplication();
    QGuiApplication::setDesktopFileName(QStringLiteral("org.tavolin.Tavolin"));
    SignalHold::install();
    QSettings settings = remembered();
    const PortChoice port = choosePort(options, settings);
    Form1 form(std::move(line), showErrorAndExit, port);
    if (!form.Form_Load())
        return 1;
    // After Form_Load, so that a port that failed to start is not offered again next time.
    rememberPort(options, port, settings);
    form.show();
    return app.exec();
}
