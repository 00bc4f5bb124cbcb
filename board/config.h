#pragma once

#include "serial/modem_input.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What a config file says of a board, as read: typed and checked, nothing applied yet.

enum class OutputKind { Switch, Outlet, Light, Fan, Valve, Button };
enum class ActiveLevel { High, Low };  // low: the output is on while its bit is 0
enum class PowerOn { Restore, Off, On };

std::string_view kindName(OutputKind kind);
std::string_view activeName(ActiveLevel level);
std::string_view powerOnName(PowerOn powerOn);

// Where a value stands in the file, so that a face that rejects it later can say so as
// the file's own errors are said.
struct ConfigPlace {
    int line = 0;
    int column = 0;
};

template <class T> struct Sourced {
    T value;
    ConfigPlace place;
};

// [serve]: --serve's options by their own names. The command line wins over each of them;
// paths are made absolute against the file's folder.
struct ServeConfig {
    std::optional<Sourced<int>> bits;
    std::optional<Sourced<unsigned>> speed;  // the line's baud; checked against the port's speeds by the face
    std::optional<Sourced<std::string>> listen, tokenFile, mqtt, mqttCa, mqttPasswordFile, node;
    std::optional<Sourced<std::vector<std::string>>> allowHost;
    std::optional<Sourced<bool>> restore, verbose;
};

struct OutputConfig {
    int bit = 0;
    std::string name;
    OutputKind kind = OutputKind::Switch;
    ActiveLevel active = ActiveLevel::High;
    PowerOn powerOn = PowerOn::Restore;
    std::uint32_t pulseMs = 0;            // a button's press; 0 for every other kind
    std::optional<std::uint32_t> maxOnS;  // on for longer: switched off
};

struct InterlockConfig {
    std::string name;
    std::vector<int> bits;  // as listed, at least two
    std::uint32_t deadTimeMs = 0;
};

// [readback]: the input the chain's last QH' is wired back to; absent, nothing is read.
struct ReadbackConfig {
    ModemInput line = ModemInput::Cts;
    ActiveLevel active = ActiveLevel::High;  // low: an inverting shifter on the wire back
    ConfigPlace place;                       // the line key's
};

struct BoardConfig {
    std::string file;  // as it was given, for messages
    int bits = 8;      // the register's width the outputs were checked against
    std::string name;  // the board's; empty when the file names none
    ServeConfig serve;
    std::vector<OutputConfig> outputs;  // those in the file, in bit order
    std::vector<InterlockConfig> interlocks;
    std::optional<ReadbackConfig> readback;

    // "FILE:LINE:COLUMN: what", the one form every complaint about the file takes.
    std::string errorAt(ConfigPlace place, std::string_view what) const;
};

namespace ConfigLimits {
constexpr std::size_t kNameCharacters = 40;
constexpr std::uint32_t kDefaultPulseMs = 500;  // a button given no pulse_ms
constexpr std::int64_t kPulseMs = 86'400'000;   // a day
constexpr std::int64_t kMaxOnS = 604'800;       // a week
constexpr std::int64_t kDeadTimeMs = 10'000;
}  // namespace ConfigLimits
