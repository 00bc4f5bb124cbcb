#pragma once

#include "serial/ports.h"
#include "serial/serial_error.h"

#include <string>
#include <sys/stat.h>

// What a user may do about a port they may not open, from its owner, group and mode:
// join its group only where that group may read and write it and is not root's, else
// give the port to dialout with a udev rule.
std::string permissionAdvice(const std::string& device, const struct stat& st, const std::string& user);

// The advice for a port this process may not open, or empty when it may (or it is not there).
std::string permissionAdviceFor(const std::string& device);

// The error on the device with what to do about it, in the command line's words: for a
// missing port, the ports there are and the option that starts on one; for a port the
// user may not open, how to be let in. Any other error as it is.
SerialError withAdvice(const SerialError& error, const std::string& device, const SystemPaths& paths);
