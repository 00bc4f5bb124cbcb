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
// It speaks MQTT 5, so that the broker can say why it ends a connection. A node's name belongs
// to the service that holds it first: each holder leaves a claim of its own, retained, and
// answers every probe of it by publishing it again. Before it takes the client id a service
// looks under another id: a claim of another's that is answered means the name is held, and
// it waits there, off the id, until the holder goes (a Will, a cleared claim, a probe left
// unanswered). When the id is taken from it, it looks again: another service's answered claim
// means a race it lost, and it waits; its own claim still there means a client that is not a
// Tavolin took the id, which it takes back, saying so once.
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
        std::string clashAdvice;  // what to change when the node's name is another's
        // Where the holder of the id leaves its claim (retained); empty: the id is taken as it is.
        std::string claimTopic;
        // This service's claim: the same in every run of it, so that a restart knows its own.
        QByteArray claimPayload;
    };

    explicit MqttClient(Options options, QObject* parent = nullptr);
    ~MqttClient() override;

    // Starts connecting, or says what keeps the client from ever connecting (the TLS set-up
    // refused the CA file).
    Expected<void> start();
    // Connected as itself, not watching for a clash to end.
    bool isConnected() const { return connected_ && !watching_; }
    // QoS 1 unless told. Only while connected: a publish is dropped otherwise (what matters
    // is sent again on the next connect).
    void publish(const std::string& topic, const QByteArray& payload, bool retain, int qos = 1);
    void subscribe(const std::string& filter);
    // In one request. Own-messages-excluded (MQTT 5's No Local): what this client publishes
    // there is not sent back to it; what the broker retains is, whoever published it.
    void subscribe(const std::vector<std::string>& filters, bool noLocal = false);
    void unsubscribe(const std::vector<std::string>& filters);
    // What this service leaves on the claim topic.
    const QByteArray& claim() const { return options_.claimPayload; }
    // Sends what is given, then disconnects cleanly and stops retrying.
    void stop();

    static constexpr std::uint8_t kSessionTakenOver = 0x8E;  // MQTT 5's reason code
    static constexpr int kAnswerMs = 1500;                   // a live holder answers a probe within this
    static constexpr int kProbeTimeoutMs = 5000;             // the probe's own marker back within this

signals:
    void connected();
    void disconnected();
    void messageReceived(const QString& topic, const QByteArray& payload, bool retained);

private:
    Expected<void> setUp(const std::string& clientId, bool withWill);
    std::string probeTopic() const { return options_.claimTopic + "/probe"; }
    void sendProbe();
    void onWatched(const std::string& topic, const QByteArray& payload, bool retained);
    void decide();
    void clash();
    void free();
    Expected<void> setUpTls();
    void attempt();
    void lost(const std::string& why, bool say = true, bool byBroker = false);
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
    bool watching_ = false;   // connected under another id, only to look at the claim
    bool probing_ = false;    // the next connection looks at the claim before taking the id
    bool lostId_ = false;     // the look follows the end of a connection as itself
    bool takenOver_ = false;  // ... which the broker said it gave to another
    bool closedByBroker_ =
        false;                    // ... or which the broker closed, unexplained (mosquitto 2.0.11's takeover)
    bool clashed_ = false;        // the name is another's: waiting for the holder to go
    bool clashLogged_ = false;    // said once until a connection lasts
    bool foreignLogged_ = false;  // a foreign taker said once until a connection lasts
    bool setUpAsWatcher_ = false;          // what mosq_ was made as
    std::optional<QByteArray> claimSeen_;  // the claim as the broker holds it, while watching
    std::optional<QByteArray> availabilitySeen_;
    bool answered_ = false;    // another's claim published live since the probe
    bool markerBack_ = false;  // every retained message has come, the probe with them
    QByteArray probeMarker_;
    QTimer answerWait_;    // after the marker, the holder's time to answer
    QTimer probeTimeout_;  // the marker itself never came
    std::chrono::steady_clock::time_point connectedSince_;
    bool stopped_ = false;
    bool attempting_ = false;
    std::string libraryError_;  // the library's last error line (TLS says why only there)
    std::string refusal_;       // why the broker refused the login
    bool loginRefused_ = false;
};
