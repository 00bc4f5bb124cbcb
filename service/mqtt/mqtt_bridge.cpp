#include "service/mqtt/mqtt_bridge.h"

#include "service/log_text.h"
#include "service/register_service.h"

MqttBridge::MqttBridge(RegisterService& service, Options options, QObject* parent)
    : QObject(parent), service_(service), options_(std::move(options)), topics_(options_.node),
      client_(
          {options_.broker, "tavolin_" + options_.node, topics_.availability(), kOffline, 30, options_.log})
{
    if (!options_.log)
        options_.log = [](const std::string&) {};
    connect(&client_, &MqttClient::connected, this, &MqttBridge::publishAll);
    connect(&client_, &MqttClient::messageReceived, this, &MqttBridge::onMessage);
    connect(&service_, &RegisterService::stateChanged, this, &MqttBridge::publishState);
}

std::optional<std::string> MqttBridge::start()
{
    return client_.start();
}

void MqttBridge::stop()
{
    client_.publish(topics_.availability(), kOffline, true);
    client_.stop();
}

void MqttBridge::publishAll()
{
    // A new session: the broker holds no subscription of ours, and what was published
    // before may be stale.
    publishedOnline_.reset();
    publishedValue_.reset();
    client_.subscribe(topics_.set());
    client_.subscribe(topics_.bitSetFilter());
    client_.subscribe(Topics::hubStatus());
    publishDiscovery();
    publishState(service_.state());
}

void MqttBridge::publishDiscovery()
{
    const int bits = service_.state().bits;
    for (int i = 0; i < bits; ++i)
        client_.publish(topics_.discovery(i), discoveryConfig(topics_, i, options_.device), true);
}

void MqttBridge::publishState(const RegisterState& state)
{
    if (!client_.isConnected())
        return;  // the next connect publishes the state as it is then
    if (publishedOnline_ != state.online) {
        client_.publish(topics_.availability(), state.online ? kOnline : kOffline, true);
        publishedOnline_ = state.online;
    }
    // QoS 0: TCP delivers it while connected, and every connect publishes the state again;
    // QoS 1's acknowledgements made a burst of commands on many nodes a third slower.
    client_.publish(topics_.state(), stateJson(state), true, 0);
    // Only the bits that changed: a latch of one bit is one message, not 64.
    if (state.value && state.value != publishedValue_) {
        for (int i = 0; i < state.bits; ++i) {
            const bool on = (*state.value >> i) & 1;
            if (!publishedValue_ || ((*publishedValue_ >> i) & 1) != on)
                client_.publish(topics_.bit(i), on ? kOn : kOff, true, 0);
        }
        publishedValue_ = state.value;
    }
}

void MqttBridge::onMessage(const QString& topicText, const QByteArray& payload, bool retained)
{
    const std::string topic = topicText.toStdString();
    const std::string shown = escapeForLog(topic);
    if (topic == Topics::hubStatus()) {
        // The hub's birth message: it has restarted and forgotten what it discovered. A
        // retained one only repeats what the connect has just published.
        if (payload == kOnline && !retained)
            publishDiscovery();
        return;
    }
    if (retained) {
        options_.log("MQTT: ignored a retained command on " + shown +
                     ": a command is obeyed only when sent, not when the broker replays it");
        return;
    }
    const int bits = service_.state().bits;
    if (topic == topics_.set()) {
        const auto value = parseSetPayload(payload, bits);
        if (!value) {
            options_.log("MQTT: ignored " + shown + " " + quotedForLog(payload.toStdString()) + ": " +
                         value.error());
            return;
        }
        submit(topic, payload, RegisterChange::wholeValue(*value));
        return;
    }
    if (const auto bit = topics_.bitOfSetTopic(topic, bits)) {
        const auto on = parseSwitchPayload(payload);
        if (!on) {
            options_.log("MQTT: ignored " + shown + " " + quotedForLog(payload.toStdString()) +
                         ": not ON or OFF");
            return;
        }
        const std::uint64_t mask = std::uint64_t{1} << *bit;
        submit(topic, payload, *on ? RegisterChange::someBits(mask, 0) : RegisterChange::someBits(0, mask));
        return;
    }
    options_.log("MQTT: ignored " + shown + ": not a bit of this " + std::to_string(bits) + "-bit register");
}

void MqttBridge::submit(const std::string& topic, const QByteArray& payload, const RegisterChange& change)
{
    const std::string what = escapeForLog(topic) + " " + quotedForLog(payload.toStdString());
    service_.submit(change, [this, what](const RegisterService::Result& result) {
        if (result.error)
            options_.log("MQTT: " + what + " not applied: " + *result.error);
    });
}
