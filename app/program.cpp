#include "program.h"

#include "command_line.h"
#include "error_report.h"
#include "form1.h"
#include "port_choice.h"
#include "send.h"
#include "serve.h"
#include "termination.h"

#include <cstdio>
#include <optional>
#include <QApplication>
#include <QSocketNotifier>

namespace {

void nameTheApplication()
{
    QCoreApplication::setApplicationName(QStringLiteral("tavolin"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TAVOLIN_VERSION));
}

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

int runWindow(int& argc, char** argv, const CommandLine& options, std::unique_ptr<Line> line,
              const SystemPaths& paths)
{
    QApplication app(argc, argv);
    nameTheApplication();
    QGuiApplication::setDesktopFileName(QStringLiteral("org.tavolin.Tavolin"));
    QSettings settings = rememberedPorts();
    const PortChoice port = choosePort(options, settings);
    Form1 form(
        std::move(line), [&paths](const SerialError& error) { showErrorAndExit(withAdvice(error, paths)); },
        port.device, port.settings());
    // A termination signal: at once when idle; inside a transfer, once its drain has
    // stopped and DTR is low, when the event loop sees the signal still pending.
    QSocketNotifier terminations(Termination::fd(), QSocketNotifier::Read);
    QObject::connect(&terminations, &QSocketNotifier::activated, &form, [&form] {
        if (form.driver().transferring())
            form.stopDrain();
        else
            Termination::actOnPending();
    });
    if (!form.Form_Load())
        return 1;
    rememberPort(options, port, settings);
    form.show();
    return app.exec();
}

}  // namespace

int runTavolin(int& argc, char** argv, std::unique_ptr<Line> line, const SystemPaths& paths)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    CommandLine options;
    const bool parsed = options.parse(arguments);
    // Everything but the window runs without a display.
    std::optional<QCoreApplication> headless;
    if (!parsed || options.mode != CommandLine::Mode::Window) {
        headless.emplace(argc, argv);
        nameTheApplication();
    }
    if (!parsed) {
        std::fprintf(stderr, "tavolin: %s\n%s\n", qPrintable(options.error()),
                     qPrintable(options.usageLine()));
        return 2;
    }
    switch (options.mode) {
    case CommandLine::Mode::Window: return runWindow(argc, argv, options, std::move(line), paths);
    case CommandLine::Mode::Help: std::fputs(qPrintable(options.helpText()), stdout); return 0;
    case CommandLine::Mode::Version: std::printf("tavolin %s\n", TAVOLIN_VERSION); return 0;
    case CommandLine::Mode::ListPorts: return listPorts(options, paths);
    case CommandLine::Mode::Send: {
        QSettings settings = rememberedPorts();
        return sendHeadless(options, settings, std::move(line), paths);
    }
    case CommandLine::Mode::Serve: return serveHeadless(options, rememberedPorts(), std::move(line));
    }
    return 2;  // not reached: every mode is handled above
}
