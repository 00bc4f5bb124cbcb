#include "command_line.h"

#include "serial_control.h"
#include "speeds.h"

namespace {

QString speedList()
{
    QStringList speeds;
    for (const Speed& s : kSpeeds)
        speeds << QString::number(s.baud);
    return speeds.join(QStringLiteral(", "));
}

}  // namespace

std::optional<std::uint64_t> parseValue(const QString& text, int bits, QString* why)
{
    int base = 10;
    QString digits = text;
    if (text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
        base = 16;
    else if (text.startsWith(QLatin1String("0b"), Qt::CaseInsensitive))
        base = 2;
    if (base != 10)
        digits = text.mid(2);
    bool ok =
        !digits.isEmpty() && !digits.startsWith(QLatin1Char('+')) && !digits.startsWith(QLatin1Char('-'));
    const std::uint64_t value = ok ? digits.toULongLong(&ok, base) : 0;
    if (!ok) {
        *why = QStringLiteral("not a value (hex 0x.., binary 0b.. or decimal, up to 64 bits)");
        return std::nullopt;
    }
    if (bits < 64 && value >> bits != 0) {
        *why = QStringLiteral("does not fit in %1 bits (--bits sets how many a transfer has)").arg(bits);
        return std::nullopt;
    }
    return value;
}

CommandLine::CommandLine()
    : portOption_({QStringLiteral("p"), QStringLiteral("port")},
                  QStringLiteral("The serial port: a device (/dev/ttyUSB0, a /dev/serial/by-id/ name) or a "
                                 "number N for /dev/ttyS{N-1}. Default: the port of the last start that "
                                 "succeeded with --port or --speed, else /dev/ttyS0."),
                  QStringLiteral("DEVICE")),
      // -b and --baud as the common terminal programs call it.
      speedOption_(
          {QStringLiteral("s"), QStringLiteral("speed"), QStringLiteral("b"), QStringLiteral("baud")},
          QStringLiteral("Line speed in baud, default 115200 (or the remembered one). One clock "
                         "pulse lasts one bit time: 8.7 us at 115200; a lower speed widens it."),
          QStringLiteral("BAUD")),
      listOption_({QStringLiteral("l"), QStringLiteral("list-ports")},
                  QStringLiteral("List the serial ports this machine has, and exit.")),
      sendOption_(QStringLiteral("send"),
                  QStringLiteral("No window: start up, send each VALUE in turn, and exit. A VALUE is hex "
                                 "0x.., binary 0b.. or decimal; - reads values from standard input, "
                                 "separated by white space or commas, # to the end of a line a comment, "
                                 "until its end.")),
      helpOption_({QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Displays this help.")),
      bitsOption_(QStringLiteral("bits"),
                  QStringLiteral("Bits in each --send transfer, 1 to 64, default 8: 16 for two "
                                 "daisy-chained 74HC595s. The window always sends 8."),
                  QStringLiteral("N"))
{
    // Broken by hand: Qt wraps the options' texts to 80 columns, not this one.
    parser_.setApplicationDescription(
        QStringLiteral("Fills a shift register wired to a serial port: RTS carries each bit,\n"
                       "one 0xFF byte on TX is its clock, DTR frames the transfer. Without\n"
                       "--send or --list-ports it opens its window."));
    parser_.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    // Our own -h/--help: Qt's adds --help-all for Qt's options, which this program does not
    // take (the command line is parsed before any application object exists).
    parser_.addOption(helpOption_);
    parser_.addVersionOption();
    parser_.addOptions({portOption_, speedOption_, listOption_, sendOption_, bitsOption_});
    parser_.addPositionalArgument(QStringLiteral("VALUE"), QStringLiteral("Values for --send."),
                                  QStringLiteral("[VALUE...]"));
}

bool CommandLine::fail(const QString& error)
{
    error_ = error;
    return false;
}

bool CommandLine::parse(const QStringList& arguments)
{
    if (!parser_.parse(arguments))
        return fail(parser_.errorText());
    if (parser_.isSet(helpOption_)) {
        mode = Mode::Help;
        return true;
    }
    if (parser_.isSet(QStringLiteral("version"))) {
        mode = Mode::Version;
        return true;
    }

    if (parser_.isSet(portOption_)) {
        const QString given = parser_.value(portOption_);
        bool isNumber = false;
        const int n = given.toInt(&isNumber);
        if (given.isEmpty() || (isNumber && n < 1))
            return fail(QStringLiteral("--port \"%1\": not a device or a port number from 1").arg(given));
        // A number is the Nth port; a bare name is a device's name under /dev.
        port = isNumber                           ? portDevice(n)
               : given.contains(QLatin1Char('/')) ? given.toStdString()
                                                  : "/dev/" + given.toStdString();
    }
    if (parser_.isSet(speedOption_)) {
        const QString given = parser_.value(speedOption_);
        bool ok = false;
        const unsigned baud = given.toUInt(&ok);
        if (!ok || !speedOfBaud(baud))
            return fail(QStringLiteral("--speed %1: not a speed the serial port can be set to; use one of %2")
                            .arg(given, speedList()));
        speed = baud;
    }
    const bool sending = parser_.isSet(sendOption_);
    if (parser_.isSet(bitsOption_)) {
        const QString given = parser_.value(bitsOption_);
        bool ok = false;
        bits = given.toInt(&ok);
        if (!ok || bits < 1 || bits > 64)
            return fail(QStringLiteral("--bits %1: not a number from 1 to 64").arg(given));
        if (!sending)
            return fail(
                QStringLiteral("--bits %1: only with --send; the window always sends 8 bits").arg(given));
    }
    const QStringList given = parser_.positionalArguments();
    if (!sending && !given.isEmpty())
        return fail(QStringLiteral("\"%1\": values are sent only with --send").arg(given.first()));
    if (parser_.isSet(listOption_)) {
        if (sending)
            return fail(QStringLiteral("--list-ports and --send: give one or the other"));
        mode = Mode::ListPorts;
        return true;
    }
    if (!sending)
        return true;
    if (given.isEmpty())
        return fail(
            QStringLiteral("--send: nothing to send; give values, or - to read them from standard input"));
    for (const QString& text : given) {
        if (text == QLatin1String("-")) {
            values.push_back(std::nullopt);
            continue;
        }
        QString why;
        const auto value = parseValue(text, bits, &why);
        if (!value)
            return fail(QStringLiteral("--send %1: %2").arg(text, why));
        values.push_back(value);
    }
    mode = Mode::Send;
    return true;
}
