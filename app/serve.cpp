#include "app/serve.h"

#include "app/address_in_use.h"
#include "app/advice.h"
#include "app/port_choice.h"
#include "app/serve_log.h"
#include "app/termination.h"
#include "serial/expected.h"
#include "service/http/http_server.h"
#include "service/http/metrics.h"
#include "service/local_socket.h"
#include "service/mqtt/identity.h"
#include "service/mqtt/mqtt_bridge.h"
#include "service/mqtt/node_name.h"
#include "service/register_service.h"
#include "service/state_file.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QSysInfo>
#include <sys/resource.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>

namespace {

// The service's parts say a failure as an optional text; this face takes it as the rest do.
Expected<void> checked(std::optional<std::string> failed)
{
    if (failed)
        return unexpected(std::move(*failed));
    return {};
}

// The service, its HTTP face and its MQTT bridge, started in that order and stopped in the
// reverse one.
struct Served {
    Metrics metrics;  // first: the service and both servers report into it
    RegisterService service;
    std::optional<HttpServer> http;
    std::optional<HttpServer> local;  // the same API for this machine's programs
    std::optional<MqttBridge> mqtt;

    Served(std::unique_ptr<Line> line, RegisterService::Options options)
        : service(std::move(line), withTransfersCounted(std::move(options), metrics))
    {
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
    return checked(local->listen());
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
        if (const Expected<void> bound = checked(http->listen()); !bound)
            return bound;
    }
    if (const Expected<void> bound = listenLocally(port.device, serve.verbose); !bound)
        return bound;
    // The port's start-up runs to its end: a signal's exit would cut its clocks.
    if (const Expected<void> opened = Termination::whileHeld([this] { return checked(service.start()); });
        !opened) {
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
        if (const Expected<void> started = checked(mqtt->start()); !started)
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

}  // namespace

std::string servingWhere(const std::optional<std::string>& address, std::uint16_t port)
{
    if (!address)
        return "over MQTT only, with no HTTP";
    const bool v6 = address->find(':') != std::string::npos;
    return "on " + (v6 ? "[" + *address + "]" : *address) + ":" + std::to_string(port);
}

int serveHeadless(const CommandLine& options, const QSettings& remembered, std::unique_ptr<Line> line,
                  const SystemPaths& paths)
{
    const PortChoice port = choosePort(options, remembered);
    allowManyConnections();
    Served served(std::move(line),
                  {port.device, port.settings(), options.bits, options.serve.restore, StateFile::folder(),
                   serviceLog(registerLinePriority), nullptr, options.board});
    if (const Expected<void> started = served.start(options, port, paths); !started) {
        const auto taken = addressInUse(started.error(), port.device, ConfigPlaces::fromEnvironment());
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
        terminations.setEnabled(false);
        served.stopOnSignal();
    });
    // The port is open or known to be away, and the socket listens: systemd may say started.
    sd_notify(0, "READY=1");
    return QCoreApplication::exec();
}
