#pragma once

#include "command_line.h"
#include "line.h"
#include "ports.h"

#include <memory>
#include <QSettings>

// The program without a window: --list-ports, and --send's start-up and transfers with a
// panel that paints nothing. Returns the exit status.
int listPortsHeadless(const PortChoice& port, const SystemPaths& paths);
int sendHeadless(const CommandLine& options, QSettings& remembered, std::unique_ptr<Line> line);

// Which port to start on: --port, else the one remembered, else the first serial port;
// the speed the same way.
PortChoice choosePort(const CommandLine& options, const QSettings& remembered);
// Remembers the port and speed once a start-up given either of them has succeeded.
void rememberPort(const CommandLine& options, const PortChoice& port, QSettings& remembered);
