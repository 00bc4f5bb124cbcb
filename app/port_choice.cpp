/*
 * Settles which device and speed a run starts with, and keeps that choice in QSettings for later
 * runs. choosePort puts the command line before the stored values, and rememberPort stores what
 * was used. After a failed start, portsInstead gives the replacements and argumentsOn builds the
 * command line for starting again on one of them.
 */
#include "app/port_choice.h"

#include "serial/log_line.h"
#include "serial/speeds.h"

#include <algorithm>

std::string PortChoice::settings() const
{
    LineSettings s = LineSettings::parse(RegisterDriver::kSettings);
    s.baud = speed;
    return s.text();
}

QSettings rememberedPorts()
{
    return QSettings(QStringLiteral("tavolin"), QStringLiteral("tavolin"));
}

PortChoice choosePort(const CommandLine& options, const QSettings& settings)
{
    PortChoice port;
    if (options.port)
        port.device = *options.port;
    else if (const QString device = settings.value(QStringLiteral("port")).toString(); !device.isEmpty())
        port.device = device.toStdString();
    // A missing or non-numeric entry reads as 0; the stored speed counts only if speedOfBaud
    // accepts it below.
    const unsigned speed = settings.value(QStringLiteral("speed")).toUInt();
    if (options.speed)
        port.speed = *options.speed;
    else if (options.speedInFile)
        port.speed = *options.speedInFile;
    else if (speedOfBaud(speed))
        port.speed = speed;
    return port;
}

void rememberPort(const CommandLine& options, const PortChoice& port, QSettings& settings)
{
    // A speed that came from the config file alone is not stored.
    if (!options.port && !options.speed)
        return;
    // Unchanged: no write, which syncs to disk twice, on every run of a script.
    if (settings.value(QStringLiteral("port")).toString().toStdString() == port.device &&
        settings.value(QStringLiteral("speed")).toUInt() == port.speed)
        return;
    settings.setValue(QStringLiteral("port"), QString::fromStdString(port.device));
    settings.setValue(QStringLiteral("speed"), port.speed);
    // Written out now, so that status() below can tell of a failed write.
    settings.sync();
    if (settings.status() != QSettings::NoError)
        logLine(LogPriority::Warning, "cannot remember the port in " + settings.fileName().toStdString() +
                                          "; it is used this time only");
}

std::vector<PortInfo> portsInstead(const SerialError& error, const SystemPaths& paths)
{
    using Cause = SerialError::Cause;
    const Cause cause = error.cause();
    if (cause != Cause::Missing && cause != Cause::Console && cause != Cause::NoHardware)
        return {};
    return portsToOffer(paths);
}

std::string offerText(const PortInfo& port)
{
    // Short, so that a few fit side by side: the text above names each port's adapter.
    return "Use " + port.device;
}

std::vector<std::string> argumentsOn(std::vector<std::string> arguments, const std::string& device)
{
    // Without a "--" the pair goes last; with one, {tavolin, --, x} becomes {tavolin, --port, D,
    // --, x}. Each insert may move the elements, so the iterator it returned is used next.
    auto end = std::find(arguments.begin(), arguments.end(), "--");
    end = arguments.insert(end, "--port");
    arguments.insert(end + 1, device);
    return arguments;
}
