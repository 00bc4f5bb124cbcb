#include "app/serve.h"

#include "app/address_in_use.h"
#include "app/advice.h"
#include "app/port_choice.h"
#include "app/serve_log.h"
#include "app/termination.h"
#include "board/port_config.h"
#include "board/readback_watch.h"
#include "serial/expected.h"
#include "service/http/http_server.h"
#include "service/http/metrics.h"
#include "service/http/tcp_listener.h"
#include "service/local_socket.h"
#include "service/mqtt/identity.h"
#include "service/mqtt/mqtt_bridge.h"
#include "service/mqtt/node_memory.h"
#include "service/mqtt/node_name.h"
#include "service/register_service.h"
#include "service/state_file.h"

#include <csignal>
#include <cstdlib>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QSysInfo>
#include <sys/resource.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>

namespace {

// The service, its HTTP face and its MQTT bridge, started in that order and stopped in the
// reverse one.
struct Served {
    Metrics metrics;         // first: the service and both servers report into it
    ReadbackWatch readback;  // before the service, which feeds it the chain's answers
    RegisterService service;
    std::optional<HttpServer> http;
    std::optional<HttpServer> local;  // the same API for this machine's programs
    std::optional<MqttBridge> mqtt;

    Served(std::unique_ptr<Line> line, RegisterService::Options options)
        : readback(options.bits, options.log),
          service(std::move(line), withReadback(withTransfersCounted(std::move(options), metrics), readback))
    {
        // Readback hook: what the register holds is forgotten while the port is away.
        QObject::connect(&service, &RegisterService::stateChanged,
                         [this](const RegisterState& state) { readback.online(state.online); });
    }
    static RegisterService::Options withReadback(RegisterService::Options options, ReadbackWatch& watch)
    {
        if (options.readback) {
            options.readBack = [&watch](std::uint64_t read, std::uint64_t latched) {
                watch.transferred(read, latched);
            };
            options.confirmation = [&watch] { return watch.state(); };
        }
        return options;
    }
    static RegisterService::Options withTransfersCounted(RegisterService::Options options, Metrics& metrics)
    {
        options.transferred = [&metrics](std::chrono::steady_clock::duration took) {
            metrics.recordTransfer(took);
        };
        return options;
    }

    Expected<void> start(const CommandLine& options, const PortChoice& port, const SystemPaths& paths);
    Expected<void> listenLocally(const std::string& device, bool verbose);
    void stopOnSignal();
    void reload(const CommandLine& options, const std::string& device);
};

// HTTP's share of connections is more than the 1024 descriptors a process starts with.
void allowManyConnections()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// The port's local socket, for the window and --send of this machine; whoever may open the
// port (its group) may use it.
Expected<void> Served::listenLocally(const std::string& device, bool verbose)
{
    HttpServer::Options options;
    options.localSocket = LocalSocket::forPort(device);
    if (options.localSocket.empty())
        return {};  // no runtime folder to put it in
    if (struct stat st{}; ::stat(device.c_str(), &st) == 0)
        options.socketGroup = st.st_gid;
    options.verbose = verbose;
    options.log = serviceLog(httpLinePriority);
    options.metrics = &metrics;
    local.emplace(service, options);
    return local->listen();
}

Expected<void> Served::start(const CommandLine& options, const PortChoice& port, const SystemPaths& paths)
{
    const ServeOptions& serve = options.serve;
    if (serve.listen) {
        HttpServer::Options web;
        web.address = serve.listen->first;
        web.port = serve.listen->second;
        web.token = serve.token;
        web.allowedHosts = serve.allowedHosts;
        web.verbose = serve.verbose;
        web.log = serviceLog(httpLinePriority);
        web.metrics = &metrics;
        http.emplace(service, web);
        // Bound before the port opens: a busy address moves no line.
        if (const Expected<void> bound = http->listen(); !bound)
            return bound;
        if (!addressIsUp(web.address))
            logLine(LogPriority::Warning, "listening on " + web.address +
                                              ", an address this machine does not have "
                                              "(yet): requests to it are served once it is up");
    }
    if (const Expected<void> bound = listenLocally(port.device, serve.verbose); !bound)
        return bound;
    // The port's start-up runs to its end: a signal's exit would cut its clocks.
    if (const Expected<void> opened = Termination::whileHeld([this] { return service.start(); }); !opened) {
        const std::string advice = permissionAdviceFor(port.device);
        return unexpected(opened.error() + (advice.empty() ? "" : ". " + advice));
    }
    if (!service.state().online)
        logLine(LogPriority::Info, missingPortFacts(paths));  // the line above said it is away
    if (serve.mqtt) {
        const auto adapter = adapterOf(port.device);
        MqttBridge::Options bridge;
        bridge.broker = serve.mqtt->broker;
        bridge.id = portIdentity(port.device, adapter);
        bridge.node = serve.mqtt->node.value_or(bridge.id);
        bridge.formerNodes = {defaultNodeName(port.device, adapter)};  // what earlier versions named it
        bridge.nodeMemory = NodeMemory::besideStateFile(StateFile::forPort(StateFile::folder(), port.device));
        bridge.device = {adapter, TAVOLIN_VERSION,
                         configurationUrl(serve.listen ? std::optional(serve.listen->first) : std::nullopt,
                                          http ? http->port() : 0,
                                          QSysInfo::machineHostName().toStdString())};
        bridge.log = serviceLog(mqttLinePriority);
        if (options.config)
            bridge.board = options.board;
        metrics.setMqttConnected(false);
        bridge.connectionChanged = [this](bool up) { metrics.setMqttConnected(up); };
        const std::string node = bridge.node;
        mqtt.emplace(service, std::move(bridge));
        if (const Expected<void> started = mqtt->start(); !started)
            return started;
        logLine(LogPriority::Info, "MQTT: node " + node + " on " + serve.mqtt->broker.host + ":" +
                                       std::to_string(serve.mqtt->broker.port));
    }
    return {};
}

// A signal lets the transfer on the wire latch and be answered; what is queued is refused.
void Served::stopOnSignal()
{
    Termination::actOnPending([](int) {});
    sd_notify(0, "STOPPING=1");
    service.stop([this] {
        if (mqtt)
            mqtt->stop();  // offline, before the Will would say it
        const auto quit = [] {
            logLine(LogPriority::Info, "stopped");
            QCoreApplication::exit(0);
        };
        const auto finishWeb = [this, quit] {
            if (http)
                http->finish(quit);
            else
                quit();
        };
        if (local)
            local->finish(finishWeb);
        else
            finishWeb();
    });
}

// SIGHUP: the config file read again, as it was found at the start. Names, kinds, active
// levels, interlocks and pulses change at once; power_on is not applied again, and the value
// stays (a renamed output keeps its state). A bad file keeps the board as it was.
void Served::reload(const CommandLine& options, const std::string& device)
{
    sd_notify(0, "RELOADING=1");
    const Expected<std::optional<BoardConfig>> read =
        loadPortConfig(options.configGiven, device, options.configPlaces, options.bits);
    if (!read) {
        logLine(LogPriority::Error, "reload: " + read.error() + "; the board stays as it was");
    } else if (*read && (*read)->bits != service.bits()) {
        logLine(LogPriority::Error, "reload: " + (*read)->file + " is for " + std::to_string((*read)->bits) +
                                        " bits, the register has " + std::to_string(service.bits()) +
                                        ": a new width needs a restart; the board stays as it was");
    } else {
        Board board = *read ? Board(**read) : Board(options.bits);
        logLine(LogPriority::Info, "reloaded " + (*read ? (*read)->file : std::string("no config file")) +
                                       ": " + std::to_string(board.interlocks().size()) + " interlocks");
        if (mqtt)
            mqtt->rebind(board);
        service.rebind(std::move(board));
    }
    sd_notify(0, "READY=1");
}

}  // namespace

std::string servingWhere(const std::optional<std::string>& address, std::uint16_t port)
{
    if (!address)
        return "over MQTT only, with no HTTP";
    const bool v6 = address->find(':') != std::string::npos;
    return "on " + (v6 ? "[" + *address + "]" : *address) + ":" + std::to_string(port);
}

namespace {

// Where the address came from: the port's file, /etc/default/tavolin's options (which the
// system unit passes on the command line to every instance), or this command line.
OptionSource listenSource(const ServeOptions& serve)
{
    if (serve.listenInFile)
        return OptionSource::ConfigFile;
    const char* defaults = std::getenv("TAVOLIN_OPTIONS");
    if (defaults && std::string_view(defaults).find("--listen") != std::string_view::npos)
        return OptionSource::Defaults;
    return OptionSource::CommandLine;
}

}  // namespace

int serveHeadless(const CommandLine& options, const QSettings& remembered, std::unique_ptr<Line> line,
                  const SystemPaths& paths)
{
    const PortChoice port = choosePort(options, remembered);
    allowManyConnections();
    RegisterService::Options service{port.device,
                                     port.settings(),
                                     options.bits,
                                     options.serve.restore,
                                     StateFile::folder(),
                                     serviceLog(registerLinePriority),
                                     nullptr,
                                     options.board};
    service.readback = readbackLineOf(options.config);
    Served served(std::move(line), std::move(service));
    if (const Expected<void> started = served.start(options, port, paths); !started) {
        const auto taken = addressInUse(started.error(), port.device, ConfigPlaces::fromEnvironment(),
                                        listenSource(options.serve));
        logLine(LogPriority::Error, taken.value_or(started.error()));
        return taken ? kAddressInUseStatus : 1;
    }
    // Started: a signal from here is the loop's, which lets what is on the wire end and be answered.
    Termination::stopGuardingTheStart();
    const auto& listen = options.serve.listen;
    logLine(LogPriority::Info, "serving " + port.device + " (" + std::to_string(options.bits) + " bits) " +
                                   servingWhere(listen ? std::optional(listen->first) : std::nullopt,
                                                served.http ? served.http->port() : 0) +
                                   (served.local ? " and " + served.local->localSocket().string() : ""));
    QSocketNotifier terminations(Termination::fd(), QSocketNotifier::Read);
    QObject::connect(&terminations, &QSocketNotifier::activated, &served.service, [&] {
        static int taken = 0;
        if (!Termination::actOnPending([](int signal) { taken = signal; }))
            return;
        if (taken == SIGHUP) {
            served.reload(options, port.device);
            return;
        }
        terminations.setEnabled(false);
        served.stopOnSignal();
    });
    // The port is open or known to be away, and the socket listens: systemd may say started.
    sd_notify(0, "READY=1");
    return QCoreApplication::exec();
}
