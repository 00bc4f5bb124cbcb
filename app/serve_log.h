#pragma once

#include "serial/log_line.h"

#include <functional>
#include <string>

// The service's parts each log plain lines; here each part's line gets the priority it is
// worth in the journal.
using ServiceLog = std::function<void(const std::string&)>;

// The register's queue: coming online and stopping are news, anything else a warning
// (offline, a value not saved or not restored, a folder that cannot be watched).
LogPriority registerLinePriority(const std::string& line);
// The HTTP API: a request answered below 400 is only logged with --verbose (debug), a
// refused one is a warning, a failed one (5xx) and the HTTP library's own words an error.
LogPriority httpLinePriority(const std::string& line);
// MQTT: a connection made is news; a command ignored or a connection lost, a warning.
LogPriority mqttLinePriority(const std::string& line);

// A part's log: "tavolin: line" on standard error, with the priority the rule gives it.
ServiceLog serviceLog(LogPriority (*priorityOf)(const std::string&));
