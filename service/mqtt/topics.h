#pragma once

#include "serial/expected.h"
#include "serial/ports.h"

#include <cstdint>
#include <optional>
#include <QByteArray>
#include <string>

// The node's topics under tavolin/NODE/, and Home Assistant's under homeassistant/.
struct Topics {
    explicit Topics(std::string node);

    std::string state() const { return base_ + "/state"; }
    std::string set() const { return base_ + "/set"; }
    std::string availability() const { return base_ + "/availability"; }
    std::string bit(int i) const { return base_ + "/bit/" + std::to_string(i); }
    std::string bitSet(int i) const { return bit(i) + "/set"; }
    std::string bitFilter() const { return base_ + "/bit/+"; }
    std::string bitSetFilter() const { return base_ + "/bit/+/set"; }
    std::string bitPulse(int i) const { return bit(i) + "/pulse"; }
    std::string bitPulseFilter() const { return base_ + "/bit/+/pulse"; }
    // An interlock's select, by its key (interlockKey()): its choice, and where it is chosen.
    std::string interlock(const std::string& key) const { return base_ + "/interlock/" + key; }
    std::string interlockSet(const std::string& key) const { return interlock(key) + "/set"; }
    std::string interlockSetFilter() const { return base_ + "/interlock/+/set"; }
    std::string interlockFilter() const { return base_ + "/interlock/+"; }
    // Everything under the node: tavolin/NODE/#.
    std::string everything() const { return base_ + "/#"; }
    bool isUnder(const std::string& topic) const { return topic.rfind(base_ + "/", 0) == 0; }
    // Where the node sends itself a marker that comes back after the broker's retained messages.
    std::string sweep() const { return base_ + "/sweep"; }
    // The token of the process that holds the node's client id, retained.
    std::string claim() const { return base_ + "/claim"; }
    static std::string hubStatus() { return "homeassistant/status"; }
    // The one retained config of the port's device, under its identity.
    static std::string deviceDiscovery(const std::string& id);
    // Where earlier versions announced each bit as a switch of its own.
    static std::string entityDiscovery(const std::string& node, int bit);

    // The bit a tavolin/NODE/bit/I/set (or another tail, "/pulse") names, I in 0..bits-1;
    // empty for any other topic.
    std::optional<int> bitOfSetTopic(const std::string& topic, int bits,
                                     const std::string& tail = "/set") const;
    // The key of tavolin/NODE/interlock/KEY/set (or another tail, "" for the select's state);
    // empty for any other topic.
    std::optional<std::string> interlockOfSetTopic(const std::string& topic,
                                                   const std::string& tail = "/set") const;
    // Whether the topic has the form of one of the node's commands (set, bit/X/set,
    // bit/X/pulse, interlock/X/set), whatever X is: anything else that comes is the node's
    // own state echoed back, never a command.
    bool isCommand(const std::string& topic) const;

    const std::string node;

private:
    std::string base_;
};

inline constexpr const char* kOnline = "online";
inline constexpr const char* kOffline = "offline";
inline constexpr const char* kOn = "ON";
inline constexpr const char* kOff = "OFF";

// A command's payload without the ASCII white space at either end (a tool's trailing
// newline), the same for every command topic; none inside is dropped.
std::string commandText(const QByteArray& payload);

// A value for tavolin/NODE/set, read as --send reads one (driver/value_text.h), fitting in
// the given bits; refused with the reason.
Expected<std::uint64_t> parseSetPayload(const QByteArray& payload, int bits);

// ON or OFF for tavolin/NODE/bit/I/set, as the discovery config names them, in that case.
std::optional<bool> parseSwitchPayload(const QByteArray& payload);
