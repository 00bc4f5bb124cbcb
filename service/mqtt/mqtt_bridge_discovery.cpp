#include "service/mqtt/mqtt_bridge.h"

#include "service/json_text.h"
#include "service/mqtt/node_memory.h"
#include "service/register_service.h"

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
    std::vector<std::string> topics{topics_.bitFilter(), topics_.interlockFilter()};
    if (former_) {
        topics.push_back(former_->everything());
        nodes.push_back(former_->node);
    }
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
    formerLeftovers_.clear();
    formerTaken_ = false;
    former_.reset();
    if (!options_.nodeMemory.empty()) {
        const Expected<std::optional<std::string>> remembered = NodeMemory::load(options_.nodeMemory);
        if (!remembered)
            options_.log("MQTT: " + remembered.error() +
                         "; the topics of a former node name are not looked for");
        else if (const std::optional<std::string>& node = *remembered; node && *node != options_.node)
            former_.emplace(*node);
    }
    sweepMarker_ = std::to_string(QRandomGenerator::global()->generate64());
    // Not our own publishing echoed back: only what the broker retained is looked at. The
    // marker, ours, comes back on a subscription of its own.
    client_.subscribe(sweptTopics(), true);
    client_.subscribe(topics_.sweep());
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
    if (const auto key = topics_.interlockOfSetTopic(topic, "")) {
        const auto& locks = board_.interlocks();
        if (std::none_of(locks.begin(), locks.end(),
                         [&](const Interlock& l) { return interlockKey(l) == *key; }))
            leftovers_.push_back(topic);  // the select of an interlock the file no longer has
        return;
    }
    leftovers_.push_back(topic);
    // The same entity, now a component of the device: Home Assistant keeps its settings and
    // history when told it moves, which it allows within one platform (an outlet is a switch).
    const std::string id = uniqueIdIn(payload);
    for (const Output& output : board_.outputs())
        if (homeAssistantPlatform(output.kind) == "switch" &&
            id == "tavolin_" + options_.id + "_bit" + std::to_string(output.bit))
            migrating_.push_back(topic);
}

// What the node's former name holds: all of it goes, unless another service has claimed
// that name since (its claim is not this service's).
void MqttBridge::noteFormer(const std::string& topic, const QByteArray& payload)
{
    if (payload.isEmpty())
        return;
    if (topic == former_->claim() && payload != client_.claim())
        formerTaken_ = true;
    formerLeftovers_.push_back(topic);
}

void MqttBridge::forgetFormer()
{
    if (former_ && !formerTaken_) {
        for (const std::string& topic : formerLeftovers_)
            client_.publish(topic, QByteArray(), true);
        if (!formerLeftovers_.empty())
            options_.log("MQTT: cleared " + std::to_string(formerLeftovers_.size()) +
                         " retained message(s) of the node's former name " + former_->node);
    } else if (former_) {
        options_.log("MQTT: left the topics of the node's former name " + former_->node +
                     " alone: another service holds that name now");
    }
    formerLeftovers_.clear();
    if (!options_.nodeMemory.empty() && (former_ || !std::filesystem::exists(options_.nodeMemory)))
        if (const Expected<void> saved = NodeMemory::save(options_.nodeMemory, options_.node); !saved)
            options_.log("MQTT: " + saved.error() +
                         "; a later rename will leave this name's topics on the broker");
    former_.reset();
}

// As Home Assistant's migration goes: the old configs told they move, the device config,
// then the old ones cleared.
void MqttBridge::finishSweep()
{
    sweepMarker_.clear();
    sweepTimeout_.stop();
    std::vector<std::string> swept = sweptTopics();
    swept.push_back(topics_.sweep());
    client_.unsubscribe(swept);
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
    forgetFormer();
}

void MqttBridge::publishDiscovery()
{
    DeviceFacts facts = options_.device;
    facts.readBack = service_.state().readback.has_value();  // the service confirms, or nothing does
    client_.publish(Topics::deviceDiscovery(options_.id), deviceConfig(topics_, options_.id, board_, facts),
                    true);
}
