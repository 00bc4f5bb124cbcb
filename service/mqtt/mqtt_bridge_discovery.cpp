#include "service/mqtt/mqtt_bridge.h"

#include "service/json_text.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <QRandomGenerator>

namespace {

// The unique id an earlier version's switch config gave its entity.
std::string uniqueIdIn(const QByteArray& payload)
{
    const auto config =
        nlohmann::json::parse(payload.constData(), payload.constData() + payload.size(), nullptr, false);
    if (!config.is_object() || !config.contains("unique_id") || !config["unique_id"].is_string())
        return {};
    return config["unique_id"].get<std::string>();
}

}  // namespace

// Where earlier announcements may be: a switch config for each bit a register can have,
// under each name the node may have had, and the node's own bit states.
std::vector<std::string> MqttBridge::sweptTopics() const
{
    std::vector<std::string> nodes = options_.formerNodes;
    nodes.push_back(options_.node);
    nodes.push_back(options_.id);
    std::sort(nodes.begin(), nodes.end());
    nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
    std::vector<std::string> topics{topics_.bitFilter(), topics_.sweep()};
    for (const std::string& node : nodes)
        for (int i = 0; i < 64; ++i)
            topics.push_back(Topics::entityDiscovery(node, i));
    return topics;
}

// The broker sends what it retains on a subscription after its acknowledgement, and
// everything for one session in order: the marker published after subscribing comes back
// once all of it has.
void MqttBridge::startSweep()
{
    leftovers_.clear();
    migrating_.clear();
    sweepMarker_ = std::to_string(QRandomGenerator::global()->generate64());
    client_.subscribe(sweptTopics());
    // QoS 1 as the retained ones come: a QoS 0 marker would overtake those still in flight.
    client_.publish(topics_.sweep(), QByteArray::fromStdString(sweepMarker_), false, 1);
    sweepTimeout_.start(kSweepTimeoutMs);  // a marker that never comes holds no announcement back
}

void MqttBridge::noteLeftover(const std::string& topic, const QByteArray& payload)
{
    if (payload.isEmpty())
        return;
    if (const auto bit = topics_.bitOfSetTopic(topic, 64, "")) {
        if (*bit >= board_.bits())
            leftovers_.push_back(topic);  // the state of a bit this register no longer has
        return;
    }
    leftovers_.push_back(topic);
    // The same entity, now a component of the device: Home Assistant keeps its settings and
    // history when told it moves.
    const std::string id = uniqueIdIn(payload);
    for (const Output& output : board_.outputs())
        if (output.kind == OutputKind::Switch &&
            id == "tavolin_" + options_.id + "_bit" + std::to_string(output.bit))
            migrating_.push_back(topic);
}

// As Home Assistant's migration goes: the old configs told they move, the device config,
// then the old ones cleared.
void MqttBridge::finishSweep()
{
    sweepMarker_.clear();
    sweepTimeout_.stop();
    client_.unsubscribe(sweptTopics());
    for (const std::string& topic : migrating_)
        client_.publish(topic, R"({"migrate_discovery": true})", false);
    publishDiscovery();
    for (const std::string& topic : leftovers_)
        client_.publish(topic, QByteArray(), true);
    if (!leftovers_.empty())
        options_.log("MQTT: cleared " + std::to_string(leftovers_.size()) +
                     " retained message(s) of earlier announcements, " + std::to_string(migrating_.size()) +
                     " moved into the device's config");
    leftovers_.clear();
    migrating_.clear();
}

void MqttBridge::publishDiscovery()
{
    client_.publish(Topics::deviceDiscovery(options_.id),
                    deviceConfig(topics_, options_.id, board_, options_.device), true);
}
