#include "app/serve_log.h"

#include <cctype>

LogPriority registerLinePriority(const std::string& line)
{
    const bool info = line.starts_with("online: ") || line.starts_with("latched ") ||
                      line.starts_with("the value is saved again") || line == "stopping";
    return info ? LogPriority::Info : LogPriority::Warning;
}

LogPriority httpLinePriority(const std::string& line)
{
    if (line.starts_with("http: "))
        return LogPriority::Error;
    // "METHOD PATH from PEER: STATUS ...": a client's path may hold " from " (decoded) but
    // the peer's address and the status after it do not, so the last one is the peer's.
    const std::size_t from = line.rfind(" from ");
    const std::size_t colon = from == std::string::npos ? from : line.find(": ", from);
    if (colon == std::string::npos || colon + 5 > line.size())
        return LogPriority::Warning;
    int status = 0;
    for (std::size_t i = colon + 2; i < colon + 5; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(line[i])))
            return LogPriority::Warning;
        status = status * 10 + (line[i] - '0');
    }
    return status < 400 ? LogPriority::Debug : status < 500 ? LogPriority::Warning : LogPriority::Error;
}

LogPriority mqttLinePriority(const std::string& line)
{
    return line.starts_with("MQTT: connected to ") ? LogPriority::Info : LogPriority::Warning;
}

ServiceLog serviceLog(LogPriority (*priorityOf)(const std::string&))
{
    return [priorityOf](const std::string& line) { logLine(priorityOf(line), line); };
}
