#pragma once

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
    std::string token;  // read from --token-file; empty when none is needed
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
    enum class Mode { Window, Help, Version, ListPorts, Send, Serve };

    CommandLine();

    // False on bad input, with error() naming the option and value.
    bool parse(const QStringList& arguments);
    QString error() const { return error_; }
    // The usage names the command, tavolin, not the path it was started by.
    QString helpText() const;
    // What every error ends with, as GNU programs say it.
    static QString tryHelp() { return QStringLiteral("Try 'tavolin --help' for more information."); }

    Mode mode = Mode::Window;
    std::optional<std::string> port;  // a device path
    std::optional<unsigned> speed;
    int bits = 8;
    // In the order given; nullopt stands for "-", the values on standard input.
    std::vector<std::optional<std::uint64_t>> values;
    ServeOptions serve;
    std::optional<ConnectOptions> connect;

private:
    bool fail(const QString& error);
    bool parseValues(const QStringList& given);
    QStringList withoutNegativeValues(const QStringList& arguments,
                                      std::vector<std::pair<qsizetype, QString>>* taken) const;
    bool parseServe();
    bool parseMqtt();
    bool parseConnect(bool serving);

    QCommandLineParser parser_;
    QCommandLineOption portOption_, speedOption_, listOption_, sendOption_, helpOption_, bitsOption_;
    QCommandLineOption serveOption_, listenOption_, tokenFileOption_, allowHostOption_, noRestoreOption_,
        verboseOption_, connectOption_;
    QCommandLineOption mqttOption_, nameOption_, mqttPasswordFileOption_, mqttCaOption_;
    QString error_;
};
