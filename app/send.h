#pragma once

#include "app/command_line.h"
#include "serial/line.h"
#include "serial/ports.h"

#include <memory>
#include <QSettings>

// --send without a window: the start-up and one transfer a value, with a panel that paints
// nothing. Returns the exit status.
int sendHeadless(const CommandLine& options, const QSettings& remembered, std::unique_ptr<Line> line,
                 const SystemPaths& paths);
