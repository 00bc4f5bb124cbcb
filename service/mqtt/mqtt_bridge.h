#pragma once

#include "board/board.h"
#include "serial/expected.h"
#include "service/mqtt/broker_address.h"
#include "service/mqtt/discovery.h"
#include "service/mqtt/mqtt_client.h"
#include "service/mqtt/topics.h"
#include "service/register_state.h"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <QObject>
#include <QTimer>
#include <string>
#include <vector>

class RegisterService;

// The register's outputs on an MQTT broker, for Home Assistant and anything else that speaks it.
//
// Commands (tavolin/NODE/set, bit/I/set, bit/I/pulse, interlock/KEY/set) go into the service's
// one queue, so they take their turn with HTTP's; a change that would break an interlock is
// refused with a line for the log and nothing latches. What the register holds is published
// after every latch, whoever asked for it, from the service's stateChanged, but never before
// the start-up's own latch. A command that arrives retained is ignored: the broker would
// replay it on every reconnect and toggle outputs.
//
// After each connect the port's device is announced in one retained config under its identity
// ID; what earlier versions or runs left on the broker (a switch config a bit, bits beyond the
// register's width, interlocks no longer in the file, everything under the node's former name)
// is swept away once the broker has shown it. When the hub says it is back,
// the config is sent again after a random pause, so that a hub's restart is not met by every
// node at once.
class MqttBridge : public QObject {
    Q_OBJECT
public:
    struct Options {
        BrokerAddress broker;
        std::string node;  // topics and client id
        std::string id;    // the port's identity (identity.h); empty: the node
        DeviceFacts device;
        std::optional<Board> board;            // empty: every bit a plain switch "Bit I"
        std::vector<std::string> formerNodes;  // names earlier versions may have announced it under
        // Where the node's name is remembered across runs (NodeMemory); empty: nowhere, and a
        // rename leaves the old name's topics.
        std::filesystem::path nodeMemory;
        std::function<void(const std::string&)> log;  // one line, no newline
        int birthDelayMaxMs = 2000;                   // the pause after the hub's birth, at most
        MqttClient::Retry retry;                      // tests shorten it
        std::function<void(bool)> connectionChanged;  // the broker's session up or down (metrics)
    };

    MqttBridge(RegisterService& service, Options options, QObject* parent = nullptr);

    // Starts connecting, or says why the client cannot (TLS set-up).
    Expected<void> start();
    // Says the node is offline and disconnects; nothing is retried afterwards.
    void stop();
    // The config file read again: names, kinds and interlocks as the file now says, told to
    // the hub at once; what the service no longer means is cleared as at a connect.
    void rebind(Board board);

    const Topics& topics() const { return topics_; }
    const std::string& id() const { return options_.id; }

private:
    // mqtt_bridge.cpp: the session, and what is published.
    void publishAll();
    void publishState(const RegisterState& state);
    void publishOutputs(const RegisterState& state);
    void onMessage(const QString& topic, const QByteArray& payload, bool retained);
    // mqtt_bridge_discovery.cpp: the device config, and the sweep of what went before.
    void startSweep();
    void noteLeftover(const std::string& topic, const QByteArray& payload);
    void noteFormer(const std::string& topic, const QByteArray& payload);
    void forgetFormer();
    void finishSweep();
    void publishDiscovery();
    std::vector<std::string> sweptTopics() const;
    // mqtt_bridge_commands.cpp: commands, as changes of outputs.
    bool onCommand(const std::string& topic, const QByteArray& payload);
    void submit(const std::string& what, const RegisterChange& change);

    RegisterService& service_;
    Options options_;
    Board board_;
    Topics topics_;
    MqttClient client_;
    QTimer birthDelay_;
    std::optional<bool> publishedOnline_;          // availability as last published on this connection
    std::optional<std::uint64_t> publishedValue_;  // the value whose outputs were last published
    std::map<std::string, std::string> publishedChoices_;  // each interlock's select, by key
    // The sweep: what the broker holds of earlier announcements, until its marker comes back.
    static constexpr int kSweepTimeoutMs = 5000;
    std::string sweepMarker_;
    QTimer sweepTimeout_;
    std::vector<std::string> leftovers_, migrating_;
    // The node's name of the last run, when it was another: its topics are cleared unless
    // another service has taken that name since.
    std::optional<Topics> former_;
    std::vector<std::string> formerLeftovers_;
    bool formerTaken_ = false;
};
