#pragma once

#include "app/command_line.h"
#include "serial/line.h"
#include "serial/ports.h"

#include <memory>
#include <QSettings>

// --serve without a window: owns the port and serves the register over HTTP until a
// termination signal, which lets the transfer on the wire end and its answer go out.
// Returns the exit status: 0 after a signal, 1 when the port or the socket failed at start,
// kAddressInUseStatus (app/address_in_use.h) when its address or its port is taken already.
int serveHeadless(const CommandLine& options, const QSettings& remembered, std::unique_ptr<Line> line,
                  const SystemPaths& paths = {});

// Where the service says it serves, in the line it logs once it does: the HTTP address it
// listens on (an IPv6 one in brackets), or MQTT alone.
std::string servingWhere(const std::optional<std::string>& address, std::uint16_t port);
