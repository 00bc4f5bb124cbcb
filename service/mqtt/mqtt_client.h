#pragma once

#include "serial/expected.h"
#include "service/mqtt/broker_address.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <QByteArray>
#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;
typedef struct mqtt5__property mosquitto_property;

// A connection to an MQTT broker, run by the Qt event loop that owns everything else: the
// library's socket is watched with notifiers and its keep-alive driven by a timer, so its
// callbacks run on this thread and need no locks. It connects, logs in, sets its Last Will,
// and when the connection fails or drops tries again after 1 s, doubling up to 60 s, until
// stopped. Every failure is one line for the log, with what it means.
//
// It speaks MQTT 5, so that the broker can say why it ends a connection. When it hands the client
// id to another connection (two services with one node name), fighting back would have the two
// take it from each other over and over: the client says so once, and instead watches the Will's
// topic under another id, connecting as itself again only once the other has gone. A broker
// that closes the old connection without a reason (mosquitto 2.0.11) is caught by the claim: each
// holder leaves a token of its own, and a connection that ends unexplained first looks whose it is.
class MqttClient : public QObject {
    Q_OBJECT
public:
    struct Retry {
        int firstMs = 1000;  // after the first failure, doubling each time
        int lastMs = 60000;  // at most; a connection kept this long starts again from the first
    };
    struct Options {
        BrokerAddress broker;
        std::string clientId;
        std::string willTopic;  // published retained by the broker when the connection is lost
        QByteArray willPayload;
        int keepAliveSeconds = 30;
        std::function<void(const std::string&)> log;  // one line, no newline
        Retry retry;
        std::string clashAdvice;  // what to change when the client id is taken over
        // Where the holder of the id leaves its token (retained), for a broker that ends the old
        // connection of a taken-over id without saying why; empty: not looked at.
        std::string claimTopic;
    };

    explicit MqttClient(Options options, QObject* parent = nullptr);
    ~MqttClient() override;

    // Starts connecting; empty, or what keeps the client from ever connecting (the TLS
    // set-up refused the CA file).
    std::optional<std::string> start();
    // Connected as itself, not watching for a clash to end.
    bool isConnected() const { return connected_ && !watching_; }
    // QoS 1 unless told. Only while connected: a publish is dropped otherwise (what matters
    // is sent again on the next connect).
    void publish(const std::string& topic, const QByteArray& payload, bool retain, int qos = 1);
    void subscribe(const std::string& filter);
    void subscribe(const std::vector<std::string>& filters);  // in one request
    void unsubscribe(const std::vector<std::string>& filters);
    // Sends what is given, then disconnects cleanly and stops retrying.
    void stop();

    static constexpr std::uint8_t kSessionTakenOver = 0x8E;  // MQTT 5's reason code
    static constexpr int kWatchQuietMs = 500;                // no claim, no availability: nobody holds the id

signals:
    void connected();
    void disconnected();
    void messageReceived(const QString& topic, const QByteArray& payload, bool retained);

private:
    Expected<void> setUp(const std::string& clientId, bool withWill);
    void takenOver();
    void clash();
    void onClaim(const QByteArray& token);
    void onAvailability(const QByteArray& payload);
    void free();
    Expected<void> setUpTls();
    void attempt();
    void lost(const std::string& why, bool say = true);
    void afterCall(int rc);
    std::string describe(int rc) const;
    void watchSocket();
    void endIfHungUp();
    void dropNotifiers();

    static void onConnect(mosquitto*, void* self, int rc);
    static void onDisconnect(mosquitto*, void* self, int rc, const mosquitto_property*);
    static void onMessage(mosquitto*, void* self, const mosquitto_message* message);
    static void onLog(mosquitto*, void* self, int level, const char* text);

    Options options_;
    mosquitto* mosq_ = nullptr;
    QSocketNotifier* readable_ = nullptr;
    QSocketNotifier* writable_ = nullptr;
    int socket_ = -1;
    QTimer misc_;   // the library's keep-alive and time-outs
    QTimer retry_;  // the next attempt
    int retryMs_;
    bool connected_ = false;
    bool watching_ = false;        // connected under another id, only to watch the Will's topic
    bool clashed_ = false;         // the id was taken over; not yet connected as itself again
    bool clashLogged_ = false;     // said once until a connection lasts
    bool setUpAsWatcher_ = false;  // what mosq_ was made as
    bool checking_ = false;        // the connection ended unexplained: is the claim still ours?
    QByteArray claimToken_;        // this process's, retained on the claim topic while it holds the id
    std::optional<QByteArray> lastAvailability_;
    QTimer watchQuiet_;  // no retained availability: the id is free
    std::chrono::steady_clock::time_point connectedSince_;
    bool stopped_ = false;
    bool attempting_ = false;
    std::string libraryError_;  // the library's last error line (TLS says why only there)
    std::string refusal_;       // why the broker refused the login
    bool loginRefused_ = false;
};
