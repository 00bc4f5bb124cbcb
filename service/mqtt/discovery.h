#pragma once

#include "board/board.h"
#include "serial/ports.h"
#include "service/mqtt/topics.h"

#include <optional>
#include <QByteArray>
#include <string>

// What Home Assistant learns of the port's device, beside its outputs.
struct DeviceFacts {
    std::optional<PortInfo> adapter;  // as sysfs names it
    std::string swVersion;            // this program's
    std::string configurationUrl;     // the web page, when others can reach it; else empty
    bool readBack = false;            // the chain answers back: a problem sensor beside the outputs
};

// The problem sensor's template over the state's JSON: ON for a mismatch, OFF once confirmed,
// None (unknown to Home Assistant) while nothing was compared.
inline constexpr const char* kProblemTemplate =
    "{% set c = value_json.get('confirmed') %}{{ 'None' if c is none else 'OFF' if c else 'ON' }}";

// The project's page, named as the origin of every config.
inline constexpr const char* kProjectUrl = "https://tavolin.org";

// The platform Home Assistant files an output's kind under: an outlet is a switch with its
// own device class, so an earlier version's switch entity moves over to either.
std::string_view homeAssistantPlatform(OutputKind kind);

// An interlock's key in topics and ids: its name, in the characters a topic level takes.
std::string interlockKey(const Interlock& interlock);

// The select of an interlock: "Off", or the name of its member that is on.
inline constexpr const char* kSelectOff = "Off";
std::optional<std::string> interlockChoice(const Board& board, const Interlock& interlock,
                                           std::optional<std::uint64_t> value);

// The one retained device config of a port (homeassistant/device/tavolin_ID/config): the
// device, the origin, the node's availability shared by all, and one component per output
// by its kind and a select per interlock. Component ids are "bitI" and "interlock_KEY";
// unique ids "tavolin_ID_bitI" and "tavolin_ID_interlock_KEY". With the chain read back, a
// binary sensor "problem" (tavolin_ID_problem), on while the state says "confirmed": false.
QByteArray deviceConfig(const Topics& topics, const std::string& id, const Board& board,
                        const DeviceFacts& facts);

// The page's address to name as the device's configuration URL: only when HTTP listens
// beyond loopback, and then by the machine's host name for a wildcard address.
std::string configurationUrl(const std::optional<std::string>& address, int port,
                             const std::string& hostName);
