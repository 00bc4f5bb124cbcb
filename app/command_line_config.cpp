// The command line's config file: found by the port's name, read before any port opens.
#include "app/command_line.h"

#include "app/port_choice.h"
#include "board/port_config.h"
#include "serial/speeds.h"

#include <filesystem>
#include <system_error>

bool CommandLine::loadConfig(bool sending, bool serving)
{
    std::optional<std::filesystem::path> given;
    if (parser_.isSet(configOption_)) {
        given = parser_.value(configOption_).toStdString();
        if (given->empty())
            return fail(QStringLiteral("--config \"\": not a file"));
    }
    // Looked for by the port this run starts on, the remembered one unless --port says.
    const std::string device = port ? *port : choosePort(*this, rememberedPorts()).device;
    configGiven = given;
    const bool window = !sending && !serving;
    // The window always has 8 bits; --send and --serve as --bits says, else the file's bits.
    const std::optional<int> width = window                       ? std::optional<int>(8)
                                     : parser_.isSet(bitsOption_) ? std::optional<int>(bits)
                                                                  : std::nullopt;
    Expected<std::optional<BoardConfig>> read = loadPortConfig(given, device, configPlaces, width);
    if (!read) {
        fileError_ = true;
        return fail(QString::fromStdString(read.error()));
    }
    if (!*read) {
        board = Board(window ? 8 : bits);
        return true;
    }
    config = std::move(**read);
    if (!window)
        bits = config->bits;
    board = Board(*config);
    return takeFileSpeed();
}

// The board's line speed, for every face of its port: a slow one needs it whoever drives it.
bool CommandLine::takeFileSpeed()
{
    const auto& given = config->serve.speed;
    if (!given)
        return true;
    if (!speedOfBaud(given->value))
        return failInFile(given->place,
                          QStringLiteral("speed %1: not a speed the serial port can be set to; use one of %2")
                              .arg(given->value)
                              .arg(speedList()));
    speedInFile = given->value;
    return true;
}

bool CommandLine::checkConfig()
{
    for (const QCommandLineOption* o : {&sendOption_, &serveOption_, &listOption_, &configOption_})
        if (parser_.isSet(*o))
            return fail(
                QStringLiteral("--check-config and --%1: give one or the other").arg(o->names().last()));
    if (!parser_.positionalArguments().isEmpty())
        return fail(QStringLiteral("\"%1\": values are sent only with --send")
                        .arg(parser_.positionalArguments().first()));
    const std::optional<int> width = parser_.isSet(bitsOption_) ? std::optional<int>(bits) : std::nullopt;
    Expected<BoardConfig> read = readBoardFile(parser_.value(checkConfigOption_).toStdString(), width);
    if (!read) {
        fileError_ = true;
        return fail(QString::fromStdString(read.error()));
    }
    config = std::move(read).value();
    bits = config->bits;
    board = Board(*config);
    if (!takeFileSpeed())
        return false;
    // What --serve would refuse of the file's [serve], told now rather than at the start.
    if (!parseServe(true))
        return false;
    serve = {};
    mode = Mode::CheckConfig;
    return true;
}
