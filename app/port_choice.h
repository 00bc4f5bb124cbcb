#pragma once

#include "command_line.h"
#include "ports.h"
#include "register_driver.h"
#include "serial_control.h"
#include "serial_error.h"
#include "settings.h"

#include <QSettings>
#include <string>

// The port to start on and its speed; the rest of the settings are the driver's own.
struct PortChoice {
    std::string device = portDevice(1);
    unsigned speed = LineSettings::parse(RegisterDriver::kSettings).baud;

    std::string settings() const;
};

// The remembered choice, in the user's config folder: ~/.config/tavolin/tavolin.conf.
QSettings rememberedPorts();

// Which port to start on: --port, else the one remembered, else the first serial port;
// the speed the same way.
PortChoice choosePort(const CommandLine& options, const QSettings& remembered);
// Remembers the port and speed once the window's start-up given either has succeeded. Only
// the window remembers: it is what the desktop entry starts.
void rememberPort(const CommandLine& options, const PortChoice& port, QSettings& remembered);

// The error with what to do about it, in the command line's words: for a missing port,
// the option that starts on one that exists.
SerialError withAdvice(const SerialError& error, const SystemPaths& paths);
