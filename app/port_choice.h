#pragma once

#include "app/command_line.h"
#include "driver/register_driver.h"
#include "serial/ports.h"
#include "serial/serial_control.h"
#include "serial/serial_error.h"
#include "serial/settings.h"

#include <QSettings>
#include <string>
#include <vector>

// The port to start on and its speed; the rest of the settings are the driver's own.
struct PortChoice {
    std::string device = portDevice(1);
    unsigned speed = LineSettings::parse(RegisterDriver::kSettings).baud;

    std::string settings() const;
};

// The remembered choice, in the user's config folder: ~/.config/tavolin/tavolin.conf.
QSettings rememberedPorts();

// Which port to start on: --port, else the one remembered, else the first serial port;
// the speed the same way, the port's config file's [serve] speed between --speed and the
// remembered one.
PortChoice choosePort(const CommandLine& options, const QSettings& remembered);
// Remembers the port and speed once the window's start-up given either has succeeded. Only
// the window remembers: it is what the desktop entry starts.
void rememberPort(const CommandLine& options, const PortChoice& port, QSettings& remembered);

// The ports to offer instead of one that failed at start-up because it is missing, is the
// console or has no UART behind it; none for any other failure.
std::vector<PortInfo> portsInstead(const SerialError& error, const SystemPaths& paths);
// What the offer's button says: "Use /dev/ttyUSB0".
std::string offerText(const PortInfo& port);
// The program's arguments to start again on the device: a --port added, which wins over
// one given before it, ahead of a "--" that ends the options.
std::vector<std::string> argumentsOn(std::vector<std::string> arguments, const std::string& device);
