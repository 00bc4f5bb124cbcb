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
    std::string bitSetFilter() const { return base_ + "/bit/+/set"; }
    std::string discovery(int i) const;
    static std::string hubStatus() { return "homeassistant/status"; }

    // The bit a tavolin/NODE/bit/I/set names, I in 0..bits-1; empty for any other topic.
    std::optional<int> bitOfSetTopic(const std::string& topic, int bits) const;

    const std::string node;

private:
    std::string base_;
};

inline constexpr const char* kOnline = "online";
inline constexpr const char* kOffline = "offline";
inline constexpr const char* kOn = "ON";
inline constexpr const char* kOff = "OFF";

// What the hub learns of the device: the adapter as sysfs names it, and this program.
struct DeviceFacts {
    std::optional<PortInfo> adapter;
    std::string swVersion;
};

// The retained config of one switch, bit i of the node's register.
QByteArray discoveryConfig(const Topics& topics, int bit, const DeviceFacts& device);

// A command's payload without the ASCII white space at either end (a tool's trailing
// newline), the same for every command topic; none inside is dropped.
std::string commandText(const QByteArray& payload);

// A value for tavolin/NODE/set, read as --send reads one (driver/value_text.h), fitting in
// the given bits; refused with the reason.
Expected<std::uint64_t> parseSetPayload(const QByteArray& payload, int bits);

// ON or OFF for tavolin/NODE/bit/I/set, as the discovery config names them, in that case.
std::optional<bool> parseSwitchPayload(const QByteArray& payload);
