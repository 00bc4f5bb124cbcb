#pragma once

#include "board/config_location.h"

#include <optional>
#include <string>

// The exit status of a service whose address another program listens on, or whose port
// another service serves: a restart would find them taken again, so the units name it in
// RestartPreventExitStatus= and the service fails once instead of restarting in a loop.
inline constexpr int kAddressInUseStatus = 3;

// For a start that failed on a taken address: the line to log, naming the file where this
// port's own address goes (the port's config file, or where one would be read). Nothing
// for any other failure.
std::optional<std::string> addressInUse(const std::string& failure, const std::string& device,
                                        const ConfigPlaces& places);
