#pragma once

#include "serial/expected.h"
#include "serial/ports.h"

#include <optional>
#include <string>

// The node's name is one level of every topic, part of the client id and of Home
// Assistant's ids: only [A-Za-z0-9_-].
bool isNodeName(const std::string& name);

// A name given with --name, taken as it is or refused with why: a name the user typed is
// never changed, since two that differ would then share one client id.
Expected<std::string> checkNodeName(const std::string& name);

// A name from elsewhere (an adapter's serial) made into a node name: unchanged when it is
// one, else its other characters become '_' and a hash of the whole is added, so that
// "A5:02" and "A5_02" stay two nodes.
std::string sanitiseNodeName(const std::string& name);

// The adapter behind a device, where sysfs knows it (a by-id link is followed; nothing is
// opened).
std::optional<PortInfo> adapterOf(const std::string& device, const SystemPaths& paths = {});

// The adapter's serial number, else the device's own name (ttyUSB0), sanitised.
std::string defaultNodeName(const std::string& device, const std::optional<PortInfo>& adapter);
