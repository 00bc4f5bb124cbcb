#pragma once

#include "line.h"
#include "ports.h"

#include <memory>

// The program's start: the command line first, then either its window over the given line
// (the start-up before the first show, then the event loop) or, for --send, --list-ports,
// --help and --version, the same without a display. Returns the exit status.
int runTavolin(int& argc, char** argv, std::unique_ptr<Line> line, const SystemPaths& paths = {});
