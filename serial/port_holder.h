#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// Who holds a port open, as /proc tells it: found by each descriptor's device number, so a
// by-id link or a node bound over another names the same holder. Nothing is opened.
struct PortHolder {
    pid_t pid = 0;
    std::string program;  // the process's name (comm), "minicom"
};

// Every other process with the device open, in PID order. Processes whose descriptors this
// user may not read are left out: root sees all, a user only their own.
std::vector<PortHolder> findPortHolders(dev_t device, const std::string& proc = "/proc");

// What to add to "the port is in use": "held by minicom, PID 4242", or that it cannot tell.
std::string describeHolders(const std::vector<PortHolder>& holders);
