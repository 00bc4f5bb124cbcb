#pragma once

#include "board/config_location.h"

#include <optional>
#include <string>

// The exit status of a service whose address another program listens on, or whose port
// another service serves: a restart would find them taken again, so the units name it in
// RestartPreventExitStatus= and the service fails once instead of restarting in a loop.
inline constexpr int kAddressInUseStatus = 3;

// Where a --serve option of this run came from, for the advice that names what to change.
enum class OptionSource { CommandLine, ConfigFile, Defaults };

// For a start that failed on a taken address, or on a port another service of this machine
// serves (a system unit, a user's, either way round): the line to log, naming that service's
// socket, or the file where this port's own address goes (the port's config file, or where
// one would be read) and where the clashing --listen came from. Nothing for any other failure.
std::optional<std::string> addressInUse(const std::string& failure, const std::string& device,
                                        const ConfigPlaces& places,
                                        OptionSource listenFrom = OptionSource::CommandLine);

// The local socket of the Tavolin service that holds the device open, found by the lock it
// took on it (/proc/locks, which every user may read) and that process's runtime folder;
// empty when no such service holds it. Nothing is opened.
std::optional<std::string> servingSocketOf(const std::string& device, const std::string& proc = "/proc");
