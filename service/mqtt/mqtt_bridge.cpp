#include "service/mqtt/mqtt_bridge.h"

#include "service/log_text.h"
#include "service/mqtt/node_memory.h"
#include "service/register_service.h"

#include <fstream>
#include <QRandomGenerator>
#include <QSysInfo>

namespace {

// This service's claim of its node's name: the port's identity on this machine, the same in
// every run of it (a restart takes its own name back at once), another's on any other port or
// machine. The machine's id tells two machines of one host name apart.
QByteArray claimOf(const std::string& id)
{
    std::string machine;
    std::ifstream("/etc/machine-id") >> machine;
    std::string claim = id + " on " + QSysInfo::machineHostName().toStdString();
    if (!machine.empty())
        claim += " (machine " + machine.substr(0, 12) + ")";
    return QByteArray::fromStdString(claim);
}

MqttClient::Options clientOptions(const MqttBridge::Options& o, const Topics& topics)
{
    return {o.broker,
            "tavolin_" + o.node,
            topics.availability(),
            kOffline,
            30,
            o.log,
            o.retry,
            "two services use the node name " + o.node +
                " on this broker; give each its own with --name or node in its config file",
            topics.claim(),
            claimOf(o.id.empty() ? o.node : o.id)};
}

}  // namespace

MqttBridge::MqttBridge(RegisterService& service, Options options, QObject* parent)
    : QObject(parent), service_(service), options_(std::move(options)),
      board_(options_.board ? *options_.board : Board(service.state().bits)), topics_(options_.node),
      client_(clientOptions(options_, topics_))
{
    if (!options_.log)
        options_.log = [](const std::string&) {};
    if (options_.id.empty())
        options_.id = options_.node;
    birthDelay_.setSingleShot(true);
    connect(&birthDelay_, &QTimer::timeout, this, &MqttBridge::publishDiscovery);
    sweepTimeout_.setSingleShot(true);
    connect(&sweepTimeout_, &QTimer::timeout, this, &MqttBridge::finishSweep);
    connect(&client_, &MqttClient::connected, this, &MqttBridge::publishAll);
    if (options_.connectionChanged) {
        connect(&client_, &MqttClient::connected, this, [this] { options_.connectionChanged(true); });
        connect(&client_, &MqttClient::disconnected, this, [this] { options_.connectionChanged(false); });
    }
    connect(&client_, &MqttClient::messageReceived, this, &MqttBridge::onMessage);
    connect(&service_, &RegisterService::stateChanged, this, &MqttBridge::publishState);
}

Expected<void> MqttBridge::start()
{
    return client_.start();
}

void MqttBridge::stop()
{
    birthDelay_.stop();
    sweepTimeout_.stop();
    client_.publish(topics_.availability(), kOffline, true);
    client_.stop();
}

void MqttBridge::rebind(Board board)
{
    board_ = std::move(board);
    if (client_.isConnected())
        publishAll();
}

void MqttBridge::publishAll()
{
    // A new session: the broker holds no subscription of ours, and what was published
    // before may be stale.
    publishedOnline_.reset();
    publishedValue_.reset();
    publishedChoices_.clear();
    client_.subscribe({topics_.set(), topics_.bitSetFilter(), topics_.bitPulseFilter(),
                       topics_.interlockSetFilter(), Topics::hubStatus()});
    startSweep();
    publishState(service_.state());
}

void MqttBridge::publishState(const RegisterState& state)
{
    // Once the port is open the service reports the value of the last run before the start-up
    // has latched it again: the first state goes out once it has, or when there is nothing to latch.
    if (state.online && state.value && state.seq == 0)
        return;
    if (!client_.isConnected())
        return;  // the next connect publishes the state as it is then
    if (publishedOnline_ != state.online) {
        client_.publish(topics_.availability(), state.online ? kOnline : kOffline, true);
        publishedOnline_ = state.online;
    }
    // QoS 0: TCP delivers it while connected, and every connect publishes the state again;
    // QoS 1's acknowledgements made a burst of commands on many nodes a third slower.
    client_.publish(topics_.state(), stateJson(state), true, 0);
    publishOutputs(state);
}

// Only the outputs that changed: a latch of one bit is one message, not 64.
void MqttBridge::publishOutputs(const RegisterState& state)
{
    if (!state.value || state.value == publishedValue_)
        return;
    for (int i = 0; i < board_.bits(); ++i) {
        const bool on = board_.isOn(*state.value, i);
        if (!publishedValue_ || board_.isOn(*publishedValue_, i) != on)
            client_.publish(topics_.bit(i), on ? kOn : kOff, true, 0);
    }
    publishedValue_ = state.value;
    for (const Interlock& lock : board_.interlocks()) {
        const std::string key = interlockKey(lock);
        const auto choice = interlockChoice(board_, lock, state.value);
        const auto known = publishedChoices_.find(key);
        if (choice && (known == publishedChoices_.end() || known->second != *choice)) {
            client_.publish(topics_.interlock(key), QByteArray::fromStdString(*choice), true, 0);
            publishedChoices_[key] = *choice;
        }
    }
}

void MqttBridge::onMessage(const QString& topicText, const QByteArray& payload, bool retained)
{
    const std::string topic = topicText.toStdString();
    if (topic == Topics::hubStatus()) {
        // The hub's birth message: it has restarted and forgotten what it discovered. A
        // retained one only repeats what the connect has just published.
        // During the sweep the config is on its way anyway, after the moves it must follow.
        if (payload == kOnline && !retained && !birthDelay_.isActive() && sweepMarker_.empty())
            birthDelay_.start(QRandomGenerator::global()->bounded(options_.birthDelayMaxMs + 1));
        return;
    }
    if (!sweepMarker_.empty()) {
        if (topic == topics_.sweep()) {
            if (payload.toStdString() == sweepMarker_)
                finishSweep();
            return;
        }
        if (former_ && former_->isUnder(topic)) {
            if (retained)
                noteFormer(topic, payload);
            return;
        }
        if (retained && topic.rfind("homeassistant/", 0) == 0) {
            noteLeftover(topic, payload);
            return;
        }
        if (retained && (topics_.bitOfSetTopic(topic, 64, "") || topics_.interlockOfSetTopic(topic, ""))) {
            noteLeftover(topic, payload);
            return;
        }
    }
    // Only a command's topic is read as one: the node's own states, which the sweep listens
    // to and which come back as it publishes them, are not commands and say nothing.
    if (!topics_.isCommand(topic))
        return;
    if (retained) {
        options_.log("MQTT: ignored a retained command on " + escapeForLog(topic) +
                     ": a command is obeyed only when sent, not when the broker replays it");
        return;
    }
    onCommand(topic, payload);
}
