#pragma once

#include "serial/line.h"
#include "serial/ports.h"

#include <memory>

class CommandLine;

// How --serve runs: in this process, or by starting the executable that serves.
using ServeFace = int (*)(char** argv, const CommandLine& options, std::unique_ptr<Line> line);

// --serve in the service's own executable, installed beside this one as
// ../libexec/tavolin/tavolin: its libraries (HTTP, MQTT, TLS, systemd) are never loaded by
// the window or --send. The process stays the same one, as systemd expects.
int startService(char** argv, const CommandLine& options, std::unique_ptr<Line> line);

// The window's executable: the command line first, then either its window over the given
// line (the start-up before the first show, then the event loop) or, for --send,
// --list-ports, --help and --version, the same without a display; --serve by the given face.
// Returns the exit status.
int runTavolin(int& argc, char** argv, std::unique_ptr<Line> line, const SystemPaths& paths = {},
               ServeFace serve = startService);
