#pragma once

#include "service/mqtt/broker_address.h"
#include "service/mqtt/mqtt_client.h"
#include "service/mqtt/topics.h"
#include "service/register_state.h"

#include <functional>
#include <optional>
#include <QObject>
#include <string>

class RegisterService;

// The register on an MQTT broker, for Home Assistant and anything else that speaks it.
//
// Commands from tavolin/NODE/set and tavolin/NODE/bit/I/set go into the service's one
// queue, so they take their turn with HTTP's; what the register holds is published after
// every latch, whoever asked for it, from the service's stateChanged. A command that
// arrives retained is ignored: the broker would replay it on every reconnect and toggle
// outputs. After each connect, and when the hub says it is back, the node's switches are
// announced for discovery.
class MqttBridge : public QObject {
    Q_OBJECT
public:
    struct Options {
        BrokerAddress broker;
        std::string node;
        DeviceFacts device;
        std::function<void(const std::string&)> log;  // one line, no newline
    };

    MqttBridge(RegisterService& service, Options options, QObject* parent = nullptr);

    // Starts connecting; empty, or why the client cannot (TLS set-up).
    std::optional<std::string> start();
    // Says the node is offline and disconnects; nothing is retried afterwards.
    void stop();

    const Topics& topics() const { return topics_; }

private:
    void publishAll();
    void publishDiscovery();
    void publishState(const RegisterState& state);
    void onMessage(const QString& topic, const QByteArray& payload, bool retained);
    void submit(const std::string& topic, const QByteArray& payload, const RegisterChange& change);

    RegisterService& service_;
    Options options_;
    Topics topics_;
    MqttClient client_;
    std::optional<bool> publishedOnline_;          // availability as last published on this connection
    std::optional<std::uint64_t> publishedValue_;  // the value whose bits were last published
};
