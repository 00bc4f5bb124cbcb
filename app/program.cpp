#include "app/program.h"

#include "app/advice.h"
#include "app/client_session.h"
#include "app/command_line.h"
#include "app/detect_chain.h"
#include "app/entry.h"
#include "app/port_choice.h"
#include "app/send.h"
#include "app/service_client.h"
#include "app/termination.h"
#include "board/readback_watch.h"
#include "window/error_report.h"
#include "window/form1.h"
#include "window/served_window.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <QApplication>
#include <QSocketNotifier>
#include <unistd.h>
#include <vector>

namespace {

// Qt ends the process with abort() when its platform plugin cannot reach a display, after
// warnings meant for developers. While the application starts, those are held back and the
// fatal one becomes the program's own line, with the way to send without a window.
void noDisplay(QtMsgType type, const QMessageLogContext&, const QString&)
{
    if (type != QtFatalMsg)
        return;
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const std::string why =
        (display && *display) || (wayland && *wayland)
            ? std::string("cannot reach the display ") + (display && *display ? display : wayland)
            : "neither DISPLAY nor WAYLAND_DISPLAY is set";
    printError(SerialError(ENXIO, "Cannot open the window: there is no display to show it on (" + why +
                                      "). To send without a window: tavolin --send VALUE"));
    std::_Exit(1);
}

// The window's report. A port that failed at start-up because it is missing, the console
// or without a UART: the box offers the ports there are, and the one chosen starts the
// program again on it (remembered once its start-up has succeeded).
[[noreturn]] void reportOrRestart(const SerialError& error, const std::string& device, int argc, char** argv,
                                  const SystemPaths& paths)
{
    const SerialError told = withAdvice(error, device, paths);
    const std::vector<PortInfo> instead = portsInstead(error, paths);
    QStringList offers;
    for (const PortInfo& port : instead)
        offers << QString::fromStdString(offerText(port));
    if (const std::optional<std::size_t> chosen = reportError(told, offers)) {
        std::vector<std::string> arguments = argumentsOn({argv, argv + argc}, instead[*chosen].device);
        std::vector<char*> again;
        for (std::string& a : arguments)
            again.push_back(a.data());
        again.push_back(nullptr);
        ::execv("/proc/self/exe", again.data());
        printError(osError(errno, "Cannot start again on " + instead[*chosen].device));
    }
    std::_Exit(1);
}

// The service that owns the port, when one does, reached before the window shows: the
// window then starts from its state and sends through it, and its title says so. Its failure
// here is the window's report; once the window shows, a failure is a message in it.
ServedWindow* serveThrough(Form1& form, const std::optional<ServiceAddress>& service,
                           const std::function<void(const SerialError&)>& report)
{
    if (!service)
        return nullptr;
    Expected<std::unique_ptr<ServiceClient>> client = ServiceClient::open(*service);
    const Expected<ServedState> state = client ? (*client)->state() : unexpected(client.error());
    if (!state) {
        report(SerialError(kServiceErrorNumber, state.error()));
        return nullptr;
    }
    const QString where = QString::fromStdString(state->port + " via the service" +
                                                 (service->url.empty() ? "" : " at " + service->url));
    // The form owns it, as it owns its controls.
    return new ServedWindow(form, std::make_unique<ServiceLink>(sessionsWith(*service)), where, *state);
}

int runWindow(int& argc, char** argv, const CommandLine& options, std::unique_ptr<Line> line,
              const SystemPaths& paths)
{
    const QtMessageHandler previous = qInstallMessageHandler(noDisplay);
    QApplication app(argc, argv);
    qInstallMessageHandler(previous);
    nameTheApplication();
    QGuiApplication::setDesktopFileName(QStringLiteral("org.tavolin.Tavolin"));
    QSettings settings = rememberedPorts();
    const PortChoice port = choosePort(options, settings);
    const auto report = [&](const SerialError& error) {
        reportOrRestart(error, port.device, argc, argv, paths);
    };
    Form1 form(std::move(line), report, port.device, port.settings());
    // A service at a URL has outputs of its own, which this machine's file does not tell.
    if (!options.connect) {
        form.setBoard(options.board);
        form.setReadback(readbackLineOf(options.config));
    }
    ServedWindow* served = serveThrough(form, serviceFor(options, port.device), report);
    // A termination signal: at once when idle; inside a transfer, once its drain has
    // stopped and DTR is low, when the event loop sees the signal still pending.
    QSocketNotifier terminations(Termination::fd(), QSocketNotifier::Read);
    // Between transfers, what the outputs are owed (a button's release, a max_on_s) goes out first.
    QObject::connect(&terminations, &QSocketNotifier::activated, &form, [&form, &terminations] {
        if (form.driver().transferring()) {
            form.stopDrain();
            return;
        }
        terminations.setEnabled(false);
        form.finishThen([] { Termination::actOnPending(); });
    });
    // From here the window's loop, pumped during the start-up's drain too, takes the signals.
    Termination::stopGuardingTheStart();
    if (!form.Form_Load())
        return 1;
    if (served)
        served->start();
    rememberPort(options, port, settings);
    form.show();
    return app.exec();
}

}  // namespace

int startService(char** argv, const CommandLine&, std::unique_ptr<Line>)
{
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    const std::string service = (self.parent_path().parent_path() / "libexec/tavolin/tavolin").string();
    ::execv(service.c_str(), argv);
    printError(osError(errno, "Cannot start the service " + service));
    return 1;
}

int runTavolin(int& argc, char** argv, std::unique_ptr<Line> line, const SystemPaths& paths, ServeFace serve)
{
    Faces faces;
    faces.window = [&](const CommandLine& options) {
        return runWindow(argc, argv, options, std::move(line), paths);
    };
    faces.send = [&](const CommandLine& options) {
        return sendHeadless(options, rememberedPorts(), std::move(line), paths);
    };
    faces.serve = [&](const CommandLine& options) { return serve(argv, options, std::move(line)); };
    faces.detectChain = [&](const CommandLine& options) {
        return detectChainHeadless(options, rememberedPorts(), std::move(line), paths);
    };
    return runCommandLine(argc, argv, argumentsOf(argc, argv), paths, faces);
}
