#pragma once

#include "serial/ports.h"

#include <optional>
#include <string>

// The node's name is one level of every topic and part of Home Assistant's ids: only
// [A-Za-z0-9_-], anything else becomes '_'.
std::string sanitiseNodeName(const std::string& name);

// A name given with --name: the sanitised name, or empty with why when it is empty or holds
// a character that would change what a topic means ('/', '+', '#').
std::optional<std::string> checkNodeName(const std::string& name, std::string* why);

// The adapter behind a device, where sysfs knows it (a by-id link is followed; nothing is
// opened).
std::optional<PortInfo> adapterOf(const std::string& device, const SystemPaths& paths = {});

// The adapter's serial number, else the device's own name (ttyUSB0), sanitised.
std::string defaultNodeName(const std::string& device, const std::optional<PortInfo>& adapter);
