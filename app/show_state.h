#pragma once

#include "app/command_line.h"
#include "serial/ports.h"

#include <string>

// --state: what the service that owns the port holds, as a table of its outputs (each on or
// off in its own terms) or as the service's JSON. Without a service there is nothing that
// knows: the register cannot be read back. Returns the exit status.
int showState(const CommandLine& options, const std::string& device, const SystemPaths& paths);

// The table, from the service's JSON state; empty when the text is not one.
std::string stateTable(const std::string& json);
