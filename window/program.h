#pragma once

#include "line.h"

#include <memory>

// The program's start: the application, the window over the given line, its start-up
// before the first show, then the event loop. Returns the exit status.
int runTavolin(int& argc, char** argv, std::unique_ptr<Line> line);
