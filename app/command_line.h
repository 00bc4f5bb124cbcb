#pragma once

#include "board/board.h"
#include "board/config.h"
#include "board/config_location.h"
#include "serial/expected.h"
#include "service/mqtt/broker_address.h"

#include <cstdint>
#include <optional>

#include <QCommandLineParser>
#include <QString>
#include <QStringList>
#include <string>
#include <string_view>
#include <vector>

// The speeds the serial port can be set to, for messages: "50, 75, ..., 4000000".
QString speedList();

// A value for --send, as every face reads one (driver/value_text.h), that fits in the
// given bits; a value too wide says which option sets the width.
Expected<std::uint64_t> parseValue(std::string_view text, int bits);

// --mqtt and its companions: the broker, the login, the node's name.
struct MqttOptions {
    BrokerAddress broker;             // the password from its file or the environment
    std::optional<std::string> node;  // --name; empty: the adapter's serial, else the port's name
};

// What --serve is given beyond the port.
struct ServeOptions {
    // Where the HTTP API listens: an IP literal and a port (0: any free one); empty for
    // --listen none.
    std::optional<std::pair<std::string, std::uint16_t>> listen =
        std::pair<std::string, std::uint16_t>{"127.0.0.1", 7595};
    bool listenInFile = false;  // the address came from the config file's [serve]
    std::string token;          // read from --token-file; empty when none is needed
    std::vector<std::string> allowedHosts;
    bool restore = true;
    bool verbose = false;
    std::optional<MqttOptions> mqtt;
};

// --connect: a service on another machine that the window or --send drives the register
// through.
struct ConnectOptions {
    std::string url;    // checked, without a trailing slash
    std::string token;  // read from --token-file; empty when none was given
};

// The program's options. Parsing needs no application object, so that bad input is
// caught before any window or port exists.
class CommandLine {
public:
    enum class Mode { Window, Help, Version, ListPorts, Send, Serve, CheckConfig, State, DetectChain };

    CommandLine();

    // False on bad input, with error() naming the option and value, or the config file's
    // line and column.
    bool parse(const QStringList& arguments);
    QString error() const { return error_; }
    // The error is the config file's, "FILE:LINE:COLUMN: what": a line of its own, with no
    // usage to point to.
    bool errorIsTheFile() const { return fileError_; }
    // The usage names the command, tavolin, not the path it was started by.
    QString helpText() const;
    // What every error ends with, as GNU programs say it.
    static QString tryHelp() { return QStringLiteral("Try 'tavolin --help' for more information."); }

    Mode mode = Mode::Window;
    std::optional<std::string> port;      // a device path
    std::optional<unsigned> speed;        // --speed
    std::optional<unsigned> speedInFile;  // the config file's [serve] speed, below --speed
    int bits = 8;
    bool bitsGiven = false;  // --bits on the command line, which a service must be able to honour
    // In the order given; nullopt stands for "-", the values on standard input.
    std::vector<std::optional<std::uint64_t>> values;
    // --on, --off, --toggle and --pulse: outputs by name (or bit number), sent as one change
    // instead of values; read against the board where the change is applied.
    std::optional<OutputsChange> outputs;
    bool json = false;  // --state as the service's JSON
    ServeOptions serve;
    std::optional<ConnectOptions> connect;

    // Where a port's config file is looked for (set before parse to look elsewhere).
    ConfigPlaces configPlaces = ConfigPlaces::fromEnvironment();
    // The port's config file as read (--config, else found by the port's name); empty
    // without one. Read while parsing, so that a bad one stops the program before any port
    // opens, and every face reads this same one.
    std::optional<BoardConfig> config;
    std::optional<std::filesystem::path> configGiven;  // --config, for the service's reload
    // The outputs every face shows: the config's, else each bit a plain "Bit I".
    Board board;

private:
    bool fail(const QString& error);
    bool failInFile(ConfigPlace place, const QString& what);
    bool loadConfig(bool sending, bool serving);
    bool takeFileSpeed();
    bool checkConfig();
    bool detectChain();
    bool parseValues(const QStringList& given);
    bool parseOutputs(const QStringList& given);
    QStringList withoutNegativeValues(const QStringList& arguments,
                                      std::vector<std::pair<qsizetype, QString>>* taken) const;
    // A --serve setting: the command line's, else the config file's [serve], with its place.
    struct Setting {
        QString text;
        std::optional<ConfigPlace> place;
    };
    std::optional<Setting> setting(const QCommandLineOption& option,
                                   const std::optional<Sourced<std::string>>& inFile) const;
    // "--listen X: why" for the command line's, "FILE:LINE:COLUMN: listen "X": why" for the file's.
    bool refuse(const Setting& given, const char* key, const QString& onCommandLine, const QString& why);
    bool parseServe(bool checkOnly = false);
    bool parseListen(const Setting& given, bool& beyondLoopback);
    bool parseHosts(const std::optional<Sourced<std::vector<std::string>>>& inFile);
    bool parseMqtt(const ServeConfig& inFile, bool checkOnly);
    bool readMqttLogin(const ServeConfig& inFile, const Setting& url, const QString& named,
                       MqttOptions& mqtt);
    bool parseConnect(bool serving);

    QCommandLineParser parser_;
    QCommandLineOption portOption_, speedOption_, listOption_, sendOption_, helpOption_, bitsOption_;
    QCommandLineOption serveOption_, listenOption_, tokenFileOption_, allowHostOption_, noRestoreOption_,
        verboseOption_, connectOption_;
    QCommandLineOption mqttOption_, nameOption_, mqttPasswordFileOption_, mqttCaOption_;
    QCommandLineOption configOption_, checkConfigOption_;
    QCommandLineOption onOption_, offOption_, toggleOption_, pulseOption_, stateOption_, jsonOption_;
    QCommandLineOption detectChainOption_;
    QString error_;
    bool fileError_ = false;
};
