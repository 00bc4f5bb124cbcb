/*
 * Reads the program's arguments into a mode and the settings that mode needs, stopping at the
 * first thing wrong with an error text. parse() drives it: it lets Qt split the words, checks
 * which options may stand together, has the config file loaded where the mode uses one, and leaves
 * the rest to a method for the mode, such as parseServe() or parseValues(). A --serve setting with
 * a single text goes through setting(), where the command line beats the file, and refuse() words
 * a complaint for whichever of the two it came from. The order of the steps in parse() matters, as
 * later ones rely on connect, bits and config.
 */
#include "app/command_line.h"

#include "app/service_client.h"
#include "app/token_file.h"
#include "driver/value_text.h"
#include "serial/serial_control.h"
#include "serial/speeds.h"
#include "service/log_text.h"
#include "service/mqtt/node_name.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <QFile>

namespace {

// An IP address as the usual text gives it (inet_pton's forms: a dotted quad, IPv6), and
// whether it is a loopback one. Parsed here without a network library, which the window
// and --send would otherwise load.
struct IpAddress {
    // As inet_ntop() writes it, not as it was typed: 0:0:0:0:0:0:0:1 becomes ::1.
    std::string text;
    bool loopback;
};
// Nothing for a host name, localhost included: no name is looked up.
std::optional<IpAddress> parseIpAddress(const QString& given)
{
    const std::string address = given.toStdString();
    // Sized for IPv6, whose longest text is longer than any dotted quad, so it serves both
    // families.
    char text[INET6_ADDRSTRLEN];
    in_addr v4{};
    if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        ::inet_ntop(AF_INET, &v4, text, sizeof text);
        return IpAddress{text, (ntohl(v4.s_addr) >> 24) == 127};
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
        ::inet_ntop(AF_INET6, &v6, text, sizeof text);
        const bool mappedLoopback = IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
        return IpAddress{text, IN6_IS_ADDR_LOOPBACK(&v6) || mappedLoopback};
    }
    return std::nullopt;
}

// A --serve option's key in the config file's [serve].
std::string fileKey(const QCommandLineOption& option)
{
    const QString name = option.names().first();
    if (name == QLatin1String("name"))
        return "node";
    std::string key = name.toStdString();
    // Options are spelled with hyphens, the file's keys with underscores: mqtt-ca becomes mqtt_ca.
    std::replace(key.begin(), key.end(), '-', '_');
    return key;
}

}  // namespace

QString speedList()
{
    QStringList speeds;
    for (const Speed& s : kSpeeds)
        speeds << QString::number(s.baud);
    return speeds.join(QStringLiteral(", "));
}

// On a failure the text is read once more without regard to the width, to tell a number too wide
// for the register from a text that is no number. With 8 bits, 256 gets the hint about --bits. At
// 64 there is no larger width to suggest, so the plain error stands.
Expected<std::uint64_t> parseValue(std::string_view text, int bits)
{
    auto value = parseRegisterValue(text, bits);
    if (!value && bits < 64 && parseValueText(text))  // only the width stopped it
        return unexpected(value.error() + " (--bits sets how many a transfer has)");
    return value;
}

// Declares the options and their help, no more. The parser accepts them in any mix; which may
// stand together is checked in parse() and the methods it calls.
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
                                 "0x.., binary 0b.. or decimal, or several separated by commas (1,2,4); "
                                 "- reads values from standard input, separated by white space or "
                                 "commas, # to the end of a line a comment, until its end.")),
      helpOption_({QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Displays this help.")),
      bitsOption_(QStringLiteral("bits"),
                  QStringLiteral("Bits in each --send or --serve transfer, 1 to 64, default 8: 16 for two "
                                 "daisy-chained 74HC595s. The window always sends 8."),
                  QStringLiteral("N")),
      serveOption_(QStringLiteral("serve"),
                   QStringLiteral("No window: own the port and serve the register to other programs, over "
                                  "HTTP (GET, PUT and PATCH /api/v1/register, events at /api/v1/events, a "
                                  "page at /), until SIGTERM or SIGINT.")),
      listenOption_(QStringLiteral("listen"),
                    QStringLiteral("Where --serve listens: an IP address and a port, default "
                                   "127.0.0.1:7595 ([::1]:7595 for IPv6); none for no HTTP. Beyond the "
                                   "loopback address it needs --token-file."),
                    QStringLiteral("ADDR:PORT")),
      tokenFileOption_(QStringLiteral("token-file"),
                       QStringLiteral("A file holding the token every API request must carry as "
                                      "\"Authorization: Bearer TOKEN\"."),
                       QStringLiteral("FILE")),
      allowHostOption_(QStringLiteral("allow-host"),
                       QStringLiteral("A host name requests to --serve may give in Host, beyond IP "
                                      "addresses, localhost and this machine's name; may be repeated."),
                       QStringLiteral("NAME")),
      noRestoreOption_(QStringLiteral("no-restore"),
                       QStringLiteral("--serve sends no remembered value when the port opens: the "
                                      "register's value is unknown until the first change.")),
      verboseOption_(QStringLiteral("verbose"),
                     QStringLiteral("--serve logs every request, not only the failed ones.")),
      connectOption_(QStringLiteral("connect"),
                     QStringLiteral("The window or --send drives the register through the service at this "
                                    "URL (http://HOST:7595) instead of a port of this machine; beyond "
                                    "loopback with --token-file. A port served on this machine is used "
                                    "through its service without it."),
                     QStringLiteral("URL")),
      mqttOption_(QStringLiteral("mqtt"),
                  QStringLiteral("--serve also on this MQTT broker, with Home Assistant's discovery: "
                                 "mqtt://[USER@]HOST[:PORT], or mqtts:// for TLS (port 8883). The "
                                 "password never goes in the URL."),
                  QStringLiteral("URL")),
      nameOption_(QStringLiteral("name"),
                  QStringLiteral("The node's name in MQTT topics (tavolin/NODE/...), default the "
                                 "adapter's serial number, else the port's name."),
                  QStringLiteral("NODE")),
      mqttPasswordFileOption_(QStringLiteral("mqtt-password-file"),
                              QStringLiteral("A file holding the MQTT user's password; else "
                                             "TAVOLIN_MQTT_PASSWORD, when set."),
                              QStringLiteral("FILE")),
      mqttCaOption_(QStringLiteral("mqtt-ca"),
                    QStringLiteral("The CA that signed an mqtts:// broker's certificate, instead of the "
                                   "system's; the certificate is always checked."),
                    QStringLiteral("FILE")),
      configOption_(QStringLiteral("config"),
                    QStringLiteral("The port's config file (TOML): its outputs' names, kinds, active levels "
                                   "and interlocks, and --serve's settings. Default: "
                                   "$XDG_CONFIG_HOME/tavolin/NAME.toml, else /etc/tavolin/NAME.toml, NAME "
                                   "the port's (ttyUSB0)."),
                    QStringLiteral("FILE")),
      checkConfigOption_(QStringLiteral("check-config"),
                         QStringLiteral("Read a config file, say what each output in it is, and exit; a "
                                        "bad one is told as FILE:LINE:COLUMN: what is wrong."),
                         QStringLiteral("FILE")),
      onOption_(QStringLiteral("on"),
                QStringLiteral("No window: switch the output NAME (its name in the config file, or its "
                               "bit number) on, by the outputs' rules, and exit; may be repeated, and "
                               "names after it are switched on too. A button is pressed."),
                QStringLiteral("NAME")),
      offOption_(QStringLiteral("off"), QStringLiteral("As --on, switching the output off."),
                 QStringLiteral("NAME")),
      toggleOption_(QStringLiteral("toggle"), QStringLiteral("As --on, switching the output over."),
                    QStringLiteral("NAME")),
      pulseOption_(QStringLiteral("pulse"),
                   QStringLiteral("As --on, for MS milliseconds (a button's own pulse_ms without =MS), "
                                  "then off again before the program exits."),
                   QStringLiteral("NAME[=MS]")),
      stateOption_(QStringLiteral("state"),
                   QStringLiteral("Print what the service that owns the port holds, each output on or "
                                  "off, and exit.")),
      jsonOption_(QStringLiteral("json"), QStringLiteral("--state as the service's JSON.")),
      detectChainOption_(
          QStringLiteral("detect-chain"),
          QStringLiteral("Count the registers of the chain through the wire from its last QH' "
                         "back to CTS (or the config's [readback] line), print the --bits to "
                         "use, and exit; the outputs do not move. With --config, warn where the "
                         "file's bits differ."))
{
    // Broken by hand: Qt wraps the options' texts to 80 columns, not this one.
    parser_.setApplicationDescription(
        QStringLiteral("Fills a shift register wired to a serial port: RTS carries each bit,\n"
                       "one 0xFF byte on TX is its clock, DTR frames the transfer. Without\n"
                       "--send, --serve or --list-ports it opens its window."));
    // A single dash may begin a long name: -speed is --speed, not a row of one-letter options.
    // withoutNegativeValues() counts on this when it strips one dash or two and looks up the rest
    // as one name.
    parser_.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    // Our own -h/--help: Qt's adds --help-all for Qt's options, which this program does not
    // take (the command line is parsed before any application object exists).
    parser_.addOption(helpOption_);
    // No member holds this option, so parse() asks for it by its name, "version".
    parser_.addVersionOption();
    // The help lists the options in the order they are added here.
    parser_.addOptions({portOption_,        speedOption_,
                        listOption_,        sendOption_,
                        bitsOption_,        serveOption_,
                        listenOption_,      tokenFileOption_,
                        allowHostOption_,   noRestoreOption_,
                        verboseOption_,     mqttOption_,
                        nameOption_,        mqttPasswordFileOption_,
                        mqttCaOption_,      configOption_,
                        onOption_,          offOption_,
                        toggleOption_,      pulseOption_,
                        stateOption_,       jsonOption_,
                        checkConfigOption_, connectOption_,
                        detectChainOption_});
    // This only feeds the help. The parser neither requires nor limits positional arguments, so
    // stray ones are refused in parse() and detectChain().
    parser_.addPositionalArgument(QStringLiteral("VALUE"), QStringLiteral("Values for --send."),
                                  QStringLiteral("[VALUE...]"));
}

// Puts the plain program name where Qt's usage line has the name it was started by: "Usage:
// /usr/bin/tavolin [options]" becomes "Usage: tavolin [options]". The first line is kept from its
// first " [" on, the other lines whole.
QString CommandLine::helpText() const
{
    QString text = parser_.helpText();
    const qsizetype end = text.indexOf(QLatin1Char('\n'));
    const QString usage = text.left(end);
    const qsizetype options = usage.indexOf(QLatin1String(" ["));
    return QStringLiteral("Usage: tavolin") + (options < 0 ? QString() : usage.mid(options)) + text.mid(end);
}

// Returns false in every case, so that a check can end its method with return fail(...).
bool CommandLine::fail(const QString& error)
{
    error_ = error;
    return false;
}

// Needs config to be loaded, since it words the error with the file's own position. fileError_
// sets such a failure apart from one in the arguments themselves.
bool CommandLine::failInFile(ConfigPlace place, const QString& what)
{
    fileError_ = true;
    return fail(QString::fromStdString(config->errorAt(place, what.toStdString())));
}

// Qt reads "-1" as an option named "1", yet no option's name begins with a digit: such a
// word is a value, if a refused one. Takes them out for Qt, noting where each stood among
// the positional arguments, so that they are read in turn with the rest.
QStringList CommandLine::withoutNegativeValues(const QStringList& arguments,
                                               std::vector<std::pair<qsizetype, QString>>* taken) const
{
    const auto takesValue = [this](const QString& name) {
        for (const QCommandLineOption* o :
             {&portOption_, &speedOption_, &listOption_, &sendOption_, &helpOption_, &bitsOption_,
              &serveOption_, &listenOption_, &tokenFileOption_, &allowHostOption_, &noRestoreOption_,
              &verboseOption_, &mqttOption_, &nameOption_, &mqttPasswordFileOption_, &mqttCaOption_,
              &configOption_, &checkConfigOption_, &connectOption_})
            if (!o->valueName().isEmpty() && o->names().contains(name))
                return true;
        return false;
    };
    QStringList kept;
    // Counts the words taken out along with those kept, so a noted place is one in the full list.
    // In --send 1 -2 3 the 1 has place 0, -2 is noted at 1, and 3 has place 2.
    qsizetype positional = 0;
    bool onlyPositional = false, optionValue = true;  // the program's name, kept as it is
    for (const QString& a : arguments) {
        if (optionValue) {
            kept << a;
            optionValue = false;
        } else if (onlyPositional || !a.startsWith(QLatin1Char('-')) || a == QLatin1String("-")) {
            // Qt takes a lone - as positional too, and every word after --, so a -1 there can stay
            // where it is.
            kept << a;
            ++positional;
        } else if (a[1] >= QLatin1Char('0') && a[1] <= QLatin1Char('9')) {
            taken->emplace_back(positional++, a);
        } else {
            kept << a;
            onlyPositional = a == QLatin1String("--");
            // As Qt reads it: an option that takes a value, given without "=VALUE", takes the
            // next argument whatever it looks like (--bits -1).
            const QString name = a.mid(a.startsWith(QLatin1String("--")) ? 2 : 1);
            optionValue = !onlyPositional && !name.contains(QLatin1Char('=')) && takesValue(name);
        }
    }
    return kept;
}

// Returns false with error_ set at the first fault. Help and version are answered before the other
// options are checked, so they work beside ones that would be refused; a word Qt itself cannot
// parse still fails first.
bool CommandLine::parse(const QStringList& arguments)
{
    std::vector<std::pair<qsizetype, QString>> negatives;
    if (!parser_.parse(withoutNegativeValues(arguments, &negatives)))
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
        // toInt() wants the whole word to be a number. So ttyUSB0 is a name and becomes
        // /dev/ttyUSB0, while 0 is a number and is refused.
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
        // Being a number is not enough: 12345 parses, but it has to be a speed the port can be set
        // to.
        if (!ok || !speedOfBaud(baud))
            return fail(QStringLiteral("--speed %1: not a speed the serial port can be set to; use one of %2")
                            .arg(given, speedList()));
        speed = baud;
    }
    const bool switching = parser_.isSet(onOption_) || parser_.isSet(offOption_) ||
                           parser_.isSet(toggleOption_) || parser_.isSet(pulseOption_);
    const bool stating = parser_.isSet(stateOption_);
    // Covers every run that does its work without a window and exits: values, outputs and --state.
    // The three share the checks on --bits and --serve and the way the config is loaded.
    const bool sending = parser_.isSet(sendOption_) || switching || stating;
    const bool serving = parser_.isSet(serveOption_);
    if (sending && serving)
        return fail(QStringLiteral("--%1 and --serve: give one or the other")
                        .arg(parser_.isSet(sendOption_) ? "send"
                             : stating                  ? "state"
                                                        : "on"));
    // Each bool adds 0 or 1, so a sum above 1 means two kinds of request. --on with --off is still
    // one kind and passes.
    if (switching + stating + parser_.isSet(sendOption_) > 1)
        return fail(QStringLiteral("--send, --state and the outputs' options (--on, --off, --toggle, "
                                   "--pulse): give one of them"));
    if (parser_.isSet(jsonOption_) && !stating)
        return fail(QStringLiteral("--json: only with --state"));
    // Comes before the check of the --serve options, which lets --token-file pass once connect is
    // set.
    if (!parseConnect(serving))
        return false;
    if (!serving)
        for (const QCommandLineOption* o :
             {&listenOption_, &tokenFileOption_, &allowHostOption_, &noRestoreOption_, &verboseOption_,
              &mqttOption_, &nameOption_, &mqttPasswordFileOption_, &mqttCaOption_})
            if (parser_.isSet(*o) && !(connect && o == &tokenFileOption_))
                return fail(QStringLiteral("--%1: only with --serve%2")
                                .arg(o->names().first(), o == &tokenFileOption_ ? " or --connect" : ""));
    if (parser_.isSet(bitsOption_)) {
        const QString given = parser_.value(bitsOption_);
        bool ok = false;
        bits = given.toInt(&ok);
        // Tells --bits 8 apart from no --bits at all, which by the default of 8 leave the same
        // number in bits.
        bitsGiven = true;
        if (!ok || bits < 1 || bits > 64)
            return fail(QStringLiteral("--bits %1: not a number from 1 to 64").arg(given));
        // This stands before --detect-chain is looked at, so that option does not take --bits
        // either.
        if (!sending && !serving && !parser_.isSet(checkConfigOption_))
            return fail(
                QStringLiteral("--bits %1: only with --send or --serve; the window always sends 8 bits")
                    .arg(given));
    }
    if (parser_.isSet(checkConfigOption_))
        return checkConfig();
    // Leaves before the two steps below, so detectChain() refuses stray words and loads the config
    // itself.
    if (parser_.isSet(detectChainOption_))
        return detectChain();
    QStringList given = parser_.positionalArguments();
    // The places were noted in rising order and count the words put back before them, so inserting
    // in turn restores the list. For 1 -2 3 -4 the parser kept 1 and 3; -2 goes in at 1, then -4
    // at 3.
    for (const auto& [at, word] : negatives)
        given.insert(at, word);
    if (!sending && !given.isEmpty())
        return fail(QStringLiteral("\"%1\": values are sent only with --send").arg(given.first()));
    if (parser_.isSet(listOption_)) {
        if (sending || serving)
            return fail(QStringLiteral("--list-ports and --%1: give one or the other")
                            .arg(sending ? QStringLiteral("send") : QStringLiteral("serve")));
        mode = Mode::ListPorts;
        return true;
    }
    // A service at a URL has outputs of its own, which this machine's file does not tell.
    if (connect)
        board = Board(sending ? bits : 8);
    else if (!loadConfig(sending, serving))
        return false;
    if (serving)
        return parseServe();
    // Neither serving nor sending: this is the window, for which mode keeps the value it began
    // with.
    if (!sending)
        return true;
    if (stating) {
        if (!given.isEmpty())
            return fail(QStringLiteral("\"%1\": --state takes no values").arg(given.first()));
        json = parser_.isSet(jsonOption_);
        mode = Mode::State;
        return true;
    }
    if (switching)
        return parseOutputs(given);
    return parseValues(given);
}

// Names as given; each is read against the board where the change is applied: this
// machine's file on a port of its own, the service's board through one.
bool CommandLine::parseOutputs(const QStringList& given)
{
    OutputsChange change;
    // A word that is a whole number goes on as a bit number, its range unchecked; any other goes
    // on as a name.
    const auto reference = [](const QString& name) -> OutputRef {
        bool number = false;
        const int bit = name.toInt(&number);
        return number ? OutputRef(std::int64_t{bit}) : OutputRef(name.toStdString());
    };
    // kinds counts the different options used, not how often: --on A --on B is 1, --on A --off B
    // is 2. last points at the list of the latest one found, so with kinds at 1 it can only be
    // that option's.
    std::vector<OutputRef>* last = nullptr;
    int kinds = 0;
    // Sorts the names by option, so the order across options is lost: --off A --on B fills the
    // same lists as --on B --off A. Within one list the order stays.
    for (auto [option, list] :
         {std::pair{&onOption_, &change.on}, {&offOption_, &change.off}, {&toggleOption_, &change.toggle}}) {
        for (const QString& name : parser_.values(*option))
            list->push_back(reference(name));
        if (parser_.isSet(*option)) {
            last = list;
            ++kinds;
        }
    }
    bool pulsing = false;
    for (const QString& given : parser_.values(pulseOption_)) {
        // The last equals sign divides, so a name may hold one itself: a=b=500 is the output a=b
        // for 500 ms. Such a name needs its length spelled out, or its own tail is read as one.
        const qsizetype equals = given.lastIndexOf('=');
        // Stays empty, rather than 0, when no length was given, which leaves a button to its own
        // pulse_ms.
        std::optional<std::int64_t> ms;
        if (equals >= 0) {
            bool ok = false;
            // "Fan=" leaves an empty text here, which is no number, so it is refused and not taken
            // as Fan without a length.
            ms = given.mid(equals + 1).toLongLong(&ok);
            if (!ok || *ms < 1 || *ms > ConfigLimits::kPulseMs)
                return fail(QStringLiteral("--pulse %1: the length is a number of ms from 1 to %2")
                                .arg(given)
                                .arg(ConfigLimits::kPulseMs));
        }
        change.pulse.emplace_back(reference(equals >= 0 ? given.left(equals) : given), ms);
        pulsing = true;
    }
    kinds += pulsing;
    // "--on Pump Fan": the names after one option are that option's, as long as it is the only one.
    if (!given.isEmpty()) {
        // A run with only --pulse has kinds at 1 but last still null, since a pulse is not kept in
        // a plain list of names. So --pulse Fan Light is refused for Light.
        if (kinds != 1 || !last)
            return fail(
                QStringLiteral("\"%1\": give each output with its own --on, --off, --toggle or --pulse")
                    .arg(given.first()));
        for (const QString& name : given)
            last->push_back(reference(name));
    }
    outputs = std::move(change);
    // The mode is shared with --send, which fills values where this fills outputs.
    mode = Mode::Send;
    return true;
}

// The chain is counted on the port; a config file says which input the wire back is on.
bool CommandLine::detectChain()
{
    for (const QCommandLineOption* o : {&sendOption_, &serveOption_, &listOption_, &connectOption_})
        if (parser_.isSet(*o))
            return fail(
                QStringLiteral("--detect-chain and --%1: give one or the other").arg(o->names().last()));
    if (!parser_.positionalArguments().isEmpty())
        return fail(QStringLiteral("\"%1\": values are sent only with --send")
                        .arg(parser_.positionalArguments().first()));
    // The same arguments parse() passes for --send: a command that sends, not a service.
    if (!loadConfig(true, false))
        return false;
    mode = Mode::DetectChain;
    return true;
}

bool CommandLine::parseValues(const QStringList& given)
{
    if (given.isEmpty())
        return fail(
            QStringLiteral("--send: nothing to send; give values, or - to read them from standard input"));
    for (const QString& text : given) {
        if (text == QLatin1String("-")) {
            // An empty entry holds standard input's place among the values: 1 - 2 becomes 1,
            // empty, 2. Nothing is read from it here.
            values.push_back(std::nullopt);
            continue;
        }
        // Several in one argument are read as a stream gives them (1,2,4); an argument with
        // none at all is refused, as an empty variable in a script would otherwise pass.
        std::vector<std::string> words = splitValues(text.toStdString());
        if (words.empty())
            words.push_back(text.toStdString());
        for (const std::string& word : words) {
            // Every word given as an argument is checked before mode is set, so with 8 bits
            // 1,2,300 is refused as a whole and the 1 and 2 are not sent on their own.
            const auto value = parseValue(word, bits);
            if (!value)
                return fail(QStringLiteral("--send %1: %2")
                                .arg(QString::fromStdString(word), QString::fromStdString(value.error())));
            values.push_back(*value);
        }
    }
    mode = Mode::Send;
    return true;
}

// Picks one source for a setting: the option if it was given, even with an empty text, else the
// file's key, else nothing. place stays empty for the command line and holds the file's position
// otherwise; refuse() and listenInFile go by that.
std::optional<CommandLine::Setting>
CommandLine::setting(const QCommandLineOption& option,
                     const std::optional<Sourced<std::string>>& inFile) const
{
    if (parser_.isSet(option))
        return Setting{parser_.value(option), std::nullopt};
    if (inFile)
        return Setting{QString::fromStdString(inFile->value), inFile->place};
    return std::nullopt;
}

// Of key and onCommandLine only one is used, by where the setting came from. For the file the
// setting's text is quoted in the message, whatever onCommandLine leaves out. That is why
// parseMqtt() turns to failInFile() for a bad URL in the file that may hold a password.
bool CommandLine::refuse(const Setting& s, const char* key, const QString& onCommandLine, const QString& why)
{
    if (!s.place)
        return fail(onCommandLine + ": " + why);
    return failInFile(*s.place,
                      key + (" " + QString::fromStdString(quotedForLog(s.text.toStdString()))) + ": " + why);
}

bool CommandLine::parseListen(const Setting& given, bool& beyondLoopback)
{
    if (given.text == QLatin1String("none")) {
        // Empty means no HTTP at all. beyondLoopback keeps the caller's false, so no token is
        // asked for.
        serve.listen.reset();
        return true;
    }
    // ADDR:PORT, the address in brackets when it is IPv6.
    const qsizetype colon = given.text.lastIndexOf(QLatin1Char(':'));
    // Split at the last colon, [::1]:7595 gives [::1] and 7595, and the brackets come off.
    // ::1:7595 would give ::1 and 7595, but could as well be an address without a port; its
    // address is cleared so that parseIpAddress() refuses it.
    QString address = given.text.left(colon);
    if (address.startsWith(QLatin1Char('[')) && address.endsWith(QLatin1Char(']')))
        address = address.mid(1, address.size() - 2);
    else if (address.contains(QLatin1Char(':')))
        address.clear();  // a bare IPv6 address is ambiguous with its port
    bool ok = colon > 0;
    const uint port = given.text.mid(colon + 1).toUInt(&ok);
    const std::optional<IpAddress> host = parseIpAddress(address);
    // The range is tested while the number is still wide: cast to 16 bits, 65536 would turn into
    // 0. A plus sign is refused by hand, as toUInt() accepts one.
    if (!ok || port > 65535 || !host || given.text.mid(colon + 1).startsWith(QLatin1Char('+')))
        return refuse(given, "listen", "--listen " + given.text,
                      QStringLiteral("not an IP address and a port (127.0.0.1:7595, [::1]:7595) or none"));
    serve.listen.emplace(host->text, static_cast<std::uint16_t>(port));
    beyondLoopback = !host->loopback;
    return true;
}

bool CommandLine::parseHosts(const std::optional<Sourced<std::vector<std::string>>>& inFile)
{
    std::vector<Setting> hosts;
    for (const QString& host : parser_.values(allowHostOption_))
        hosts.push_back({host, std::nullopt});
    // The two lists are not merged: a single --allow-host on the command line replaces the file's
    // whole list.
    if (hosts.empty() && inFile)
        for (const std::string& host : inFile->value)
            hosts.push_back({QString::fromStdString(host), inFile->place});
    for (const Setting& host : hosts) {
        const QString& name = host.text;
        if (name.isEmpty() || name.contains(QLatin1Char(':')) || name.contains(QLatin1Char('/')))
            return refuse(host, "allow_host", QStringLiteral("--allow-host \"%1\"").arg(name),
                          QStringLiteral("not a host name"));
        // Host names do not differ by case, so Pi.Local is kept as pi.local.
        serve.allowedHosts.push_back(name.toLower().toStdString());
    }
    return true;
}

// checkOnly: the file's settings as --check-config sees them, without reading the files
// they name, which may be only the service's to read.
bool CommandLine::parseServe(bool checkOnly)
{
    // An empty one when no file was read, so the lookups below need no test for that.
    const ServeConfig inFile = config ? config->serve : ServeConfig{};
    bool beyondLoopback = false;  // the default address is loopback's
    // With no setting from either side, serve.listen keeps the default it began with.
    const std::optional<Setting> listen = setting(listenOption_, inFile.listen);
    if (listen && !parseListen(*listen, beyondLoopback))
        return false;
    serve.listenInFile = listen && listen->place;
    const std::optional<Setting> tokenFile = setting(tokenFileOption_, inFile.tokenFile);
    if (tokenFile && !checkOnly) {
        // A token file that cannot be read ends the run; the service does not start without the
        // token it was told to ask for.
        const std::string path = tokenFile->text.toStdString();
        auto token = readTokenFile(path);
        if (!token)
            return refuse(*tokenFile, "token_file",
                          QString::fromStdString("--token-file " + escapeForLog(path, 4096)),
                          QString::fromStdString(token.error()));
        serve.token = std::move(*token);
    }
    // tokenFile is tested besides the token because --check-config leaves the file unread, and
    // serve.token empty with it. listen is set here, as only parseListen() raises beyondLoopback.
    if (beyondLoopback && !tokenFile && serve.token.empty())
        return refuse(
            *listen, "listen", "--listen " + listen->text,
            QStringLiteral("beyond the loopback address every request must carry a token; give one "
                           "with %1")
                .arg(listen->place ? QStringLiteral("token_file") : QStringLiteral("--token-file FILE")));
    if (!parseHosts(inFile.allowHost))
        return false;
    // Both sources can turn restoring off and neither overrules the other: with restore = true in
    // the file, --no-restore still wins, and without it restore = false holds. A missing key means
    // restore. For verbose it is the other way round: either source turns it on.
    serve.restore = !parser_.isSet(noRestoreOption_) && (!inFile.restore || inFile.restore->value);
    serve.verbose = parser_.isSet(verboseOption_) || (inFile.verbose && inFile.verbose->value);
    if (!parseMqtt(inFile, checkOnly))
        return false;
    // Only none empties serve.listen, so listen is set here and can be named in the refusal.
    if (!serve.listen && !serve.mqtt)
        return refuse(*listen, "listen", QStringLiteral("--listen none"),
                      QStringLiteral("with no --mqtt either, nothing would reach the register"));
    mode = Mode::Serve;
    return true;
}

// The URL is checked here, so that a malformed one ends the program before anything starts.
bool CommandLine::parseConnect(bool serving)
{
    if (!parser_.isSet(connectOption_))
        return true;
    const QString given = parser_.value(connectOption_);
    // A service started with --connect would have no port to own, and the other two modes only
    // look at this machine's ports or files.
    if (serving || parser_.isSet(listOption_) || parser_.isSet(checkConfigOption_))
        return fail(QStringLiteral("--connect: only for the window or --send"));
    if (parser_.isSet(configOption_))
        return fail(
            QStringLiteral("--connect and --config: the service at the URL reads its own config file"));
    // The service owns its port and its speed.
    for (const QCommandLineOption* o : {&portOption_, &speedOption_})
        if (parser_.isSet(*o))
            return fail(
                QStringLiteral("--connect and --%1: the service at the URL has its own port and speed")
                    .arg(o->names().at(1)));
    const Expected<std::string> url = checkServiceUrl(given.toStdString());
    // A URL with a login is not repeated: it would show the password.
    const QString named =
        given.contains(QLatin1Char('@')) ? QStringLiteral("--connect") : "--connect " + given;
    if (!url)
        return fail(named + ": " + QString::fromStdString(url.error()));
    // Keeps the text checkServiceUrl() returned, not the one typed.
    ConnectOptions options{*url, {}};
    if (parser_.isSet(tokenFileOption_)) {
        const std::string path = parser_.value(tokenFileOption_).toStdString();
        auto token = readTokenFile(path);
        if (!token)
            return fail(
                QString::fromStdString("--token-file " + escapeForLog(path, 4096) + ": " + token.error()));
        options.token = std::move(*token);
    }
    // Set last, once both the URL and the token have been read well. parse() then takes a filled
    // connect as leave for --token-file and as the reason to load no config.
    connect = std::move(options);
    return true;
}

// The password is read here and never repeated: no message quotes a password file, the
// environment, or a URL that holds a login.
bool CommandLine::parseMqtt(const ServeConfig& inFile, bool checkOnly)
{
    const std::optional<Setting> url = setting(mqttOption_, inFile.mqtt);
    if (!url) {
        // Each option stands beside its key in the file, so one left over without a broker is
        // refused in either place and not silently ignored. TAVOLIN_MQTT_PASSWORD is not among
        // them: set without a broker, it has no effect.
        const std::pair<const QCommandLineOption*, const std::optional<Sourced<std::string>>*> companions[] =
            {{&nameOption_, &inFile.node},
             {&mqttPasswordFileOption_, &inFile.mqttPasswordFile},
             {&mqttCaOption_, &inFile.mqttCa}};
        for (const auto& [option, fromFile] : companions) {
            if (parser_.isSet(*option))
                return fail(QStringLiteral("--%1: only with --mqtt").arg(option->names().first()));
            if (*fromFile)
                return failInFile((*fromFile)->place, QString::fromStdString(fileKey(*option)) +
                                                          QStringLiteral(": only with mqtt (or --mqtt)"));
        }
        return true;
    }
    // The raw text is searched, before any parsing, so a URL too broken to parse is held back as
    // well: any text with an @ in it is named as just --mqtt.
    const bool login = url->text.contains(QLatin1Char('@'));
    const QString named = login ? QStringLiteral("--mqtt") : "--mqtt " + url->text;
    const Expected<BrokerAddress> broker = parseBrokerUrl(url->text.toStdString());
    if (!broker) {
        if (login && url->place)  // the URL is not repeated: it may hold a password
            return failInFile(*url->place, "mqtt: " + QString::fromStdString(broker.error()));
        return refuse(*url, "mqtt", named, QString::fromStdString(broker.error()));
    }
    MqttOptions mqtt{*broker, std::nullopt};
    // Under --check-config neither the password file nor the environment is read, so the rule that
    // a password needs a user name is not applied there either.
    if (!checkOnly && !readMqttLogin(inFile, *url, named, mqtt))
        return false;
    if (const std::optional<Setting> ca = setting(mqttCaOption_, inFile.mqttCa)) {
        const QString onCommandLine = "--mqtt-ca " + ca->text;
        if (!mqtt.broker.tls)
            return refuse(*ca, "mqtt_ca", onCommandLine,
                          QStringLiteral("only with an mqtts:// broker; mqtt:// is not encrypted"));
        // Opened only to find out now whether it can be read. The file closes at the end of this
        // block, and it is the path that is passed on.
        QFile file(ca->text);
        if (!checkOnly && !file.open(QIODevice::ReadOnly))
            return refuse(*ca, "mqtt_ca", onCommandLine, "cannot read it: " + file.errorString());
        mqtt.broker.caFile = ca->text.toStdString();
    }
    if (const std::optional<Setting> node = setting(nameOption_, inFile.node)) {
        const std::string given = node->text.toStdString();
        const Expected<std::string> checked = checkNodeName(given);
        if (!checked)
            return refuse(*node, "node", QString::fromStdString("--name " + quotedForLog(given)),
                          QString::fromStdString(checked.error()));
        // Without a name from either source node stays empty, which leaves the default to be
        // chosen later.
        mqtt.node = *checked;
    }
    // Set only when every part has passed, so parseServe() can take a filled mqtt as a usable way
    // to the register when listen is none.
    serve.mqtt = std::move(mqtt);
    return true;
}

// Finds the password in the file named by the option or the config, else in the environment. url
// and named serve only to word the refusal of a password without a user name.
bool CommandLine::readMqttLogin(const ServeConfig& inFile, const Setting& url, const QString& named,
                                MqttOptions& mqtt)
{
    const std::optional<Setting> passwordFile = setting(mqttPasswordFileOption_, inFile.mqttPasswordFile);
    // Once a file is named, the environment is not consulted, even if the file cannot be read:
    // that ends the run, so a wrong path is not covered up by an old variable.
    if (passwordFile) {
        const Expected<std::string> password = readPasswordFile(passwordFile->text.toStdString());
        if (!password)
            return refuse(*passwordFile, "mqtt_password_file", "--mqtt-password-file " + passwordFile->text,
                          QString::fromStdString(password.error()));
        mqtt.broker.password = *password;
    } else if (const char* password = std::getenv("TAVOLIN_MQTT_PASSWORD"); password && *password) {
        // Reached only with some text in the variable: one that is set but empty counts as unset.
        mqtt.broker.password = password;
    }
    // MQTT sends a password only with a user name.
    if (mqtt.broker.password && mqtt.broker.user.empty())
        return refuse(url, "mqtt", named,
                      "a password was given (" +
                          (passwordFile ? (passwordFile->place ? QStringLiteral("mqtt_password_file")
                                                               : QStringLiteral("--mqtt-password-file"))
                                        : QStringLiteral("TAVOLIN_MQTT_PASSWORD")) +
                          ") but no user name: give it in the URL, mqtt://USER@HOST");
    // Also reached with no password at all, with or without a user name: a login is not required
    // here.
    return true;
}
