#include "app/serve.h"

#include "app/port_choice.h"
#include "app/termination.h"
#include "service/http_server.h"
#include "service/mqtt/mqtt_bridge.h"
#include "service/mqtt/node_name.h"
#include "service/register_service.h"
#include "service/state_file.h"

#include <cstdio>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <systemd/sd-daemon.h>

namespace {

void logLine(const std::string& line)
{
    std::fprintf(stderr, "tavolin: %s\n", line.c_str());
}

}  // namespace

int serveHeadless(const CommandLine& options, const QSettings& remembered, std::unique_ptr<Line> line)
{
    const PortChoice port = choosePort(options, remembered);
    const ServeOptions& serve = options.serve;
    RegisterService service(std::move(line), {port.device, port.settings(), options.bits, serve.restore,
                                              StateFile::folder(), logLine});
    std::optional<HttpServer> http;
    if (serve.listen) {
        http.emplace(service, HttpServer::Options{serve.listen->first, serve.listen->second, serve.token,
                                                  serve.allowedHosts, serve.verbose, logLine});
        // Bound before the port opens: a busy address moves no line.
        if (const auto failed = http->listen()) {
            logLine(*failed);
            return 1;
        }
    }
    if (const auto failed = service.start()) {
        logLine(*failed);
        return 1;
    }
    std::optional<MqttBridge> mqtt;
    if (serve.mqtt) {
        const auto adapter = adapterOf(port.device);
        const std::string node = serve.mqtt->node.value_or(defaultNodeName(port.device, adapter));
        mqtt.emplace(service,
                     MqttBridge::Options{serve.mqtt->broker, node, {adapter, TAVOLIN_VERSION}, logLine});
        if (const auto failed = mqtt->start()) {
            logLine(*failed);
            return 1;
        }
        logLine("MQTT: node " + node + " on " + serve.mqtt->broker.host + ":" +
                std::to_string(serve.mqtt->broker.port));
    }
    const std::string where =
        http ? (serve.listen->first.find(':') != std::string::npos ? "[" + serve.listen->first + "]"
                                                                   : serve.listen->first) +
                   ":" + std::to_string(http->port())
             : std::string("no HTTP");
    logLine("serving " + port.device + " (" + std::to_string(options.bits) + " bits) on " + where);

    // A signal lets the transfer on the wire latch and be answered; what is queued is refused.
    QSocketNotifier terminations(Termination::fd(), QSocketNotifier::Read);
    QObject::connect(&terminations, &QSocketNotifier::activated, &service, [&] {
        terminations.setEnabled(false);
        Termination::actOnPending([](int) {});
        sd_notify(0, "STOPPING=1");
        service.stop([&] {
            if (mqtt)
                mqtt->stop();  // offline, before the Will would say it
            const auto quit = [] {
                logLine("stopped");
                QCoreApplication::exit(0);
            };
            if (http)
                http->finish(quit);
            else
                quit();
        });
    });
    // The port is open or known to be away, and the socket listens: systemd may say started.
    sd_notify(0, "READY=1");
    return QCoreApplication::exec();
}
