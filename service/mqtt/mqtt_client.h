#pragma once

#include "serial/expected.h"
#include "service/mqtt/broker_address.h"

#include <functional>
#include <memory>
#include <optional>
#include <QByteArray>
#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>
#include <string>

struct mosquitto;
struct mosquitto_message;

// A connection to an MQTT broker, run by the Qt event loop that owns everything else: the
// library's socket is watched with notifiers and its keep-alive driven by a timer, so its
// callbacks run on this thread and need no locks. It connects, logs in, sets its Last Will,
// and when the connection fails or drops tries again after 1 s, doubling up to 60 s, until
// stopped. Every failure is one line for the log, with what it means.
class MqttClient : public QObject {
    Q_OBJECT
public:
    struct Options {
        BrokerAddress broker;
        std::string clientId;
        std::string willTopic;  // published retained by the broker when the connection is lost
        QByteArray willPayload;
        int keepAliveSeconds = 30;
        std::function<void(const std::string&)> log;  // one line, no newline
    };

    explicit MqttClient(Options options, QObject* parent = nullptr);
    ~MqttClient() override;

    // Starts connecting; empty, or what keeps the client from ever connecting (the TLS
    // set-up refused the CA file).
    std::optional<std::string> start();
    bool isConnected() const { return connected_; }
    // QoS 1 unless told. Only while connected: a publish is dropped otherwise (what matters
    // is sent again on the next connect).
    void publish(const std::string& topic, const QByteArray& payload, bool retain, int qos = 1);
    void subscribe(const std::string& filter);
    // Sends what is given, then disconnects cleanly and stops retrying.
    void stop();

    static constexpr int kFirstRetryMs = 1000;
    static constexpr int kLastRetryMs = 60000;

signals:
    void connected();
    void disconnected();
    void messageReceived(const QString& topic, const QByteArray& payload, bool retained);

private:
    Expected<void> setUp();
    Expected<void> setUpTls();
    void attempt();
    void lost(const std::string& why);
    void afterCall(int rc);
    std::string describe(int rc) const;
    void watchSocket();
    void endIfHungUp();
    void dropNotifiers();

    static void onConnect(mosquitto*, void* self, int rc);
    static void onDisconnect(mosquitto*, void* self, int rc);
    static void onMessage(mosquitto*, void* self, const mosquitto_message* message);
    static void onLog(mosquitto*, void* self, int level, const char* text);

    Options options_;
    mosquitto* mosq_ = nullptr;
    QSocketNotifier* readable_ = nullptr;
    QSocketNotifier* writable_ = nullptr;
    int socket_ = -1;
    QTimer misc_;   // the library's keep-alive and time-outs
    QTimer retry_;  // the next attempt
    int retryMs_ = kFirstRetryMs;
    bool connected_ = false;
    bool stopped_ = false;
    bool attempting_ = false;
    std::string libraryError_;  // the library's last error line (TLS says why only there)
    std::string refusal_;       // why the broker refused the login
};
