#pragma once

#include "app/command_line.h"
#include "serial/line.h"
#include "serial/ports.h"

#include <memory>
#include <QSettings>

// --detect-chain: the start-up with the wire back watched, the chain's length counted on
// it, and the --bits to use printed; with --config, a warning where the file's bits differ.
// The outputs never move. Returns the exit status.
int detectChainHeadless(const CommandLine& options, const QSettings& remembered, std::unique_ptr<Line> line,
                        const SystemPaths& paths);
