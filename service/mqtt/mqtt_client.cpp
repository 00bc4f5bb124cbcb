#include "service/mqtt/mqtt_client.h"

#include "service/log_text.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <mutex>
#include <poll.h>
#include <QRandomGenerator>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Debian's CA store, as update-ca-certificates leaves it (hashed links to each CA).
constexpr const char* kSystemCaPath = "/etc/ssl/certs";
constexpr int kMiscIntervalMs = 1000;

std::once_flag libraryReady;

// The peer has gone and nothing is left to read: the library itself may not notice while
// a TLS handshake is under way, and would be woken for the hang-up again and again. The
// socket's own error says why, where it has one (a refused connect).
std::optional<int> hangUp(int fd)
{
    pollfd p{fd, POLLIN, 0};
    int waiting = 0;
    if (::poll(&p, 1, 0) != 1 || !(p.revents & (POLLHUP | POLLERR)) || ::ioctl(fd, FIONREAD, &waiting) != 0 ||
        waiting != 0)
        return std::nullopt;
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
    return error;
}

// The library's sentences end with a stop; ours go on after them ("; trying again in 1 s").
std::string libraryText(const char* text)
{
    std::string said = text ? text : "";
    while (!said.empty() && (said.back() == '.' || said.back() == '\n'))
        said.pop_back();
    return said;
}

// The filters as libmosquitto's list calls take them; the strings must outlive the call.
std::vector<char*> filterList(const std::vector<std::string>& filters)
{
    std::vector<char*> list;
    for (const std::string& f : filters)
        list.push_back(const_cast<char*>(f.c_str()));
    return list;
}

}  // namespace

MqttClient::MqttClient(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)), retryMs_(options_.retry.firstMs)
{
    std::call_once(libraryReady, [] {
        mosquitto_lib_init();
        // The library writes to its socket with write(): a broker gone away would end the
        // process with SIGPIPE instead of failing the write.
        std::signal(SIGPIPE, SIG_IGN);
    });
    if (!options_.log)
        options_.log = [](const std::string&) {};
    misc_.setInterval(kMiscIntervalMs);
    connect(&misc_, &QTimer::timeout, this, [this] { afterCall(mosquitto_loop_misc(mosq_)); });
    retry_.setSingleShot(true);
    connect(&retry_, &QTimer::timeout, this, &MqttClient::attempt);
    answerWait_.setSingleShot(true);
    connect(&answerWait_, &QTimer::timeout, this, [this] {
        if (watching_ && !answered_)
            free();  // a claim nobody answers for: its holder has gone
    });
    probeTimeout_.setSingleShot(true);
    connect(&probeTimeout_, &QTimer::timeout, this, [this] {
        if (watching_ && !markerBack_) {
            markerBack_ = true;  // whatever was retained has long come
            decide();
        }
    });
    probing_ = !options_.claimTopic.empty();
}

MqttClient::~MqttClient()
{
    delete readable_;
    delete writable_;
    if (mosq_)
        mosquitto_destroy(mosq_);
}

Expected<void> MqttClient::start()
{
    if (Expected<void> ready = setUp(options_.clientId, true); !ready)
        return ready;
    attempt();
    return {};
}

Expected<void> MqttClient::setUp(const std::string& clientId, bool withWill)
{
    if (mosq_)
        mosquitto_destroy(mosq_);
    mosq_ = mosquitto_new(clientId.c_str(), true, this);
    if (!mosq_)
        return unexpected(std::string("cannot set up the MQTT client: ") + std::strerror(errno));
    // 5, for the reason a broker gives when it ends the connection.
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    // Every message is small and wanted at once: Nagle's wait for the broker's ACK held a
    // state back by tens of milliseconds.
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_callback_set(mosq_, &MqttClient::onConnect);
    mosquitto_disconnect_v5_callback_set(mosq_, &MqttClient::onDisconnect);
    mosquitto_message_callback_set(mosq_, &MqttClient::onMessage);
    mosquitto_log_callback_set(mosq_, &MqttClient::onLog);
    const BrokerAddress& broker = options_.broker;
    int rc = MOSQ_ERR_SUCCESS;
    if (withWill && !options_.willTopic.empty())
        rc = mosquitto_will_set(mosq_, options_.willTopic.c_str(),
                                static_cast<int>(options_.willPayload.size()),
                                options_.willPayload.constData(), 1, true);
    if (rc == MOSQ_ERR_SUCCESS && !broker.user.empty())
        rc = mosquitto_username_pw_set(mosq_, broker.user.c_str(),
                                       broker.password ? broker.password->c_str() : nullptr);
    if (rc != MOSQ_ERR_SUCCESS)
        return unexpected("cannot set up the MQTT client: " + libraryText(mosquitto_strerror(rc)));
    return broker.tls ? setUpTls() : Expected<void>();
}

// The peer's certificate and its host name are always checked: verification is never
// turned off, whatever the CA.
Expected<void> MqttClient::setUpTls()
{
    const BrokerAddress& broker = options_.broker;
    const bool privateCa = !broker.caFile.empty();
    int rc = mosquitto_tls_set(mosq_, privateCa ? broker.caFile.c_str() : nullptr,
                               privateCa ? nullptr : kSystemCaPath, nullptr, nullptr, nullptr);
    if (rc == MOSQ_ERR_SUCCESS)
        rc = mosquitto_tls_opts_set(mosq_, 1, nullptr, nullptr);
    if (rc == MOSQ_ERR_SUCCESS)
        rc = mosquitto_tls_insecure_set(mosq_, false);
    if (rc != MOSQ_ERR_SUCCESS)
        return unexpected("cannot use " + (privateCa ? broker.caFile : std::string(kSystemCaPath)) +
                          " for TLS: " + libraryText(mosquitto_strerror(rc)));
    return {};
}

std::string MqttClient::describe(int rc) const
{
    // MQTT 5's refusals reach here as a protocol error, the CONNACK's reason said in onConnect.
    if (!refusal_.empty() && (rc == MOSQ_ERR_CONN_REFUSED || rc == MOSQ_ERR_PROTOCOL))
        return (loginRefused_ ? "the broker refused the login: " : "the broker refused the connection: ") +
               refusal_;
    switch (rc) {
    case MOSQ_ERR_EAI: return "cannot resolve the host name " + options_.broker.host;
    case MOSQ_ERR_ERRNO: return std::strerror(errno);
    case MOSQ_ERR_TLS:
        return "TLS failed" + (libraryError_.empty() ? std::string() : " (" + libraryError_ + ")") +
               "; the broker's certificate must be signed by " +
               (options_.broker.caFile.empty()
                    ? "a CA in " + std::string(kSystemCaPath) + " (or give --mqtt-ca)"
                    : options_.broker.caFile) +
               " and name " + options_.broker.host;
    case MOSQ_ERR_CONN_REFUSED:
        return refusal_.empty() ? "the broker refused the connection"
                                : "the broker refused the login: " + refusal_;
    case MOSQ_ERR_CONN_LOST: return "the broker closed the connection";
    case MOSQ_ERR_KEEPALIVE: return "the broker stopped answering";
    default: return libraryText(mosquitto_strerror(rc));
    }
}

void MqttClient::attempt()
{
    if (stopped_)
        return;
    libraryError_.clear();
    refusal_.clear();
    const bool watcher = probing_ || clashed_;
    if (watcher != setUpAsWatcher_) {
        // Looking takes another id and no Will: it must take nothing from the holder.
        const std::string watcherId = options_.clientId + "-watch-" + std::to_string(::getpid());
        if (const Expected<void> ready = setUp(watcher ? watcherId : options_.clientId, !watcher); !ready) {
            options_.log("MQTT: " + ready.error());
            return;
        }
        setUpAsWatcher_ = watcher;
    }
    // The library resolves the host name here, blocking the event loop while it does: no
    // wait for a broker given by IP address or on this machine, and the names in
    // /etc/hosts; a name that needs DNS holds every client until it resolves.
    const int rc = mosquitto_connect_async(mosq_, options_.broker.host.c_str(), options_.broker.port,
                                           options_.keepAliveSeconds);
    attempting_ = true;
    afterCall(rc);
}

// Every call into the library ends here: a failure makes the connection lost, and the
// socket's notifiers follow what the library holds and wants.
void MqttClient::afterCall(int rc)
{
    if (rc != MOSQ_ERR_SUCCESS)
        lost(describe(rc), true, rc == MOSQ_ERR_CONN_LOST);
    watchSocket();
}

void MqttClient::lost(const std::string& why, bool say, bool byBroker)
{
    if (!connected_ && !attempting_)
        return;  // already known: the library reports one failure more than once
    const bool was = connected_ && !watching_;
    if (was && std::chrono::steady_clock::now() - connectedSince_ >=
                   std::chrono::milliseconds(options_.retry.lastMs)) {
        retryMs_ = options_.retry.firstMs;  // it held: whatever failed before is over
        clashLogged_ = foreignLogged_ = false;
    }
    connected_ = attempting_ = watching_ = false;
    answerWait_.stop();
    probeTimeout_.stop();
    dropNotifiers();
    if (stopped_)
        return;
    // Whoever has the id now, or took it while this one was away, is looked at first; a wait
    // for a holder that lost its connection to the watcher begins again with a look.
    if (!options_.claimTopic.empty()) {
        probing_ = true;
        clashed_ = false;
        lostId_ = lostId_ || was;
        closedByBroker_ = closedByBroker_ || (was && byBroker);
    }
    const std::string where = options_.broker.host + ":" + std::to_string(options_.broker.port);
    if (say)
        options_.log(std::string("MQTT: ") + (was ? "lost the connection to " : "cannot connect to ") +
                     where + ": " + why + "; trying again in " + std::to_string(retryMs_ / 1000) + " s");
    retry_.start(retryMs_);
    retryMs_ = std::min(retryMs_ * 2, options_.retry.lastMs);
    if (was)
        emit disconnected();
}

void MqttClient::watchSocket()
{
    const int fd = mosq_ && (connected_ || attempting_) ? mosquitto_socket(mosq_) : -1;
    if (fd != socket_) {
        dropNotifiers();
        socket_ = fd;
        if (fd >= 0) {
            readable_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
            connect(readable_, &QSocketNotifier::activated, this, [this] {
                afterCall(mosquitto_loop_read(mosq_, 1));
                endIfHungUp();
            });
            writable_ = new QSocketNotifier(fd, QSocketNotifier::Write, this);
            connect(writable_, &QSocketNotifier::activated, this,
                    [this] { afterCall(mosquitto_loop_write(mosq_, 1)); });
            // Pings while connected, and ends an attempt the broker never answers.
            misc_.start();
        }
    }
    if (writable_)
        writable_->setEnabled(mosquitto_want_write(mosq_));
}

// The library's TLS handshake swallows a refused connect's error: then all that is known
// is that the far side has gone.
void MqttClient::endIfHungUp()
{
    const auto error = socket_ >= 0 ? hangUp(socket_) : std::nullopt;
    if (!error)
        return;
    lost(*error != 0  ? std::strerror(*error)
         : connected_ ? "the broker closed the connection"
                      : "the connection was refused or closed before the broker answered",
         true, *error == 0 && connected_);
    watchSocket();
}

// A notifier may be the one whose signal is being handled: deleted once that returns.
void MqttClient::dropNotifiers()
{
    for (QSocketNotifier** n : {&readable_, &writable_})
        if (*n) {
            (*n)->setEnabled(false);
            (*n)->deleteLater();
            *n = nullptr;
        }
    socket_ = -1;
    misc_.stop();
}

void MqttClient::publish(const std::string& topic, const QByteArray& payload, bool retain, int qos)
{
    if (!isConnected())
        return;
    afterCall(mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                payload.constData(), qos, retain));
}

void MqttClient::subscribe(const std::string& filter)
{
    subscribe(std::vector<std::string>{filter});
}

void MqttClient::subscribe(const std::vector<std::string>& filters, bool noLocal)
{
    if (!connected_ || filters.empty())
        return;
    std::vector<char*> list = filterList(filters);
    afterCall(mosquitto_subscribe_multiple(mosq_, nullptr, static_cast<int>(list.size()), list.data(), 1,
                                           noLocal ? MQTT_SUB_OPT_NO_LOCAL : 0, nullptr));
}

void MqttClient::unsubscribe(const std::vector<std::string>& filters)
{
    if (!connected_ || filters.empty())
        return;
    std::vector<char*> list = filterList(filters);
    afterCall(
        mosquitto_unsubscribe_multiple(mosq_, nullptr, static_cast<int>(list.size()), list.data(), nullptr));
}

void MqttClient::stop()
{
    stopped_ = true;
    retry_.stop();
    if (connected_ && !watching_ && !options_.claimTopic.empty())  // the name is free at once
        mosquitto_publish(mosq_, nullptr, options_.claimTopic.c_str(), 0, nullptr, 1, true);
    if (connected_ && mosquitto_disconnect(mosq_) == MOSQ_ERR_SUCCESS) {
        // What was published last (the node going offline) goes out before the DISCONNECT:
        // wait a little for the socket to take it all.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (mosquitto_want_write(mosq_) && mosquitto_socket(mosq_) >= 0 &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd p{mosquitto_socket(mosq_), POLLOUT, 0};
            if (::poll(&p, 1, 100) > 0 && mosquitto_loop_write(mosq_, 1) != MOSQ_ERR_SUCCESS)
                break;
        }
    }
    connected_ = attempting_ = watching_ = false;
    answerWait_.stop();
    probeTimeout_.stop();
    dropNotifiers();
}

void MqttClient::onConnect(mosquitto*, void* self, int rc)
{
    auto* client = static_cast<MqttClient*>(self);
    if (rc != 0) {
        client->refusal_ = libraryText(mosquitto_reason_string(rc));
        client->loginRefused_ = rc == MQTT_RC_BAD_USERNAME_OR_PASSWORD || rc == MQTT_RC_NOT_AUTHORIZED;
        return;  // the library ends the connection: lost() says why
    }
    client->connected_ = true;
    client->attempting_ = false;
    const Options& o = client->options_;
    if (client->setUpAsWatcher_) {
        client->watching_ = true;
        client->claimSeen_.reset();
        client->availabilitySeen_.reset();
        client->subscribe(std::vector<std::string>{o.claimTopic, o.willTopic, client->probeTopic()});
        client->sendProbe();
        return;
    }
    if (!o.claimTopic.empty()) {
        client->afterCall(mosquitto_publish(client->mosq_, nullptr, o.claimTopic.c_str(),
                                            static_cast<int>(o.claimPayload.size()),
                                            o.claimPayload.constData(), 1, true));
        client->subscribe(client->probeTopic());  // answered with the claim, for whoever looks
    }
    client->lostId_ = client->takenOver_ = client->closedByBroker_ = false;
    if (!client->clashLogged_ && !client->foreignLogged_)
        client->retryMs_ = o.retry.firstMs;  // after a clash the wait keeps growing
    client->connectedSince_ = std::chrono::steady_clock::now();
    o.log("MQTT: connected to " + o.broker.host + ":" + std::to_string(o.broker.port));
    emit client->connected();
}

// rc is the library's error, or the reason code of the broker's DISCONNECT (0x80 and up).
void MqttClient::onDisconnect(mosquitto*, void* self, int rc, const mosquitto_property*)
{
    auto* client = static_cast<MqttClient*>(self);
    if (rc == kSessionTakenOver && client->connected_ && !client->watching_ &&
        !client->options_.claimTopic.empty()) {
        client->takenOver_ = true;
        client->lost("session taken over", false);  // said once the claim is looked at
    } else if (rc >= 0x80) {
        client->lost("the broker ended the connection: " + libraryText(mosquitto_reason_string(rc)));
    } else if (rc != 0) {
        client->lost(client->describe(rc), true, rc == MOSQ_ERR_CONN_LOST);
    }
}

// The probe is a message on a topic only holders listen to: the holder answers it with its
// claim, and the probe's own return marks the end of what the broker retained.
void MqttClient::sendProbe()
{
    probeMarker_ = QByteArray::number(QRandomGenerator::global()->generate64(), 16);
    answered_ = markerBack_ = false;
    answerWait_.stop();
    afterCall(mosquitto_publish(mosq_, nullptr, probeTopic().c_str(), static_cast<int>(probeMarker_.size()),
                                probeMarker_.constData(), 1, false));
    probeTimeout_.start(kProbeTimeoutMs);
}

void MqttClient::onWatched(const std::string& topic, const QByteArray& payload, bool retained)
{
    if (topic == options_.claimTopic) {
        claimSeen_ = payload;
        if (payload.isEmpty() || payload == options_.claimPayload) {
            if (clashed_)
                free();  // the holder let the name go
            return;
        }
        if (!retained) {
            answered_ = true;  // published now: its holder is there
            if (markerBack_)
                decide();
        }
    } else if (topic == options_.willTopic) {
        availabilitySeen_ = payload;
        // The holder's Will, or its port away: which one, its answer to a probe tells.
        if (clashed_ && (payload == options_.willPayload || payload.isEmpty()))
            sendProbe();
    } else if (topic == probeTopic() && payload == probeMarker_) {
        probeTimeout_.stop();
        markerBack_ = true;
        decide();
    }
}

// Once every retained message has come: whether to take the id, or wait for its holder.
void MqttClient::decide()
{
    const bool another = claimSeen_ && !claimSeen_->isEmpty() && *claimSeen_ != options_.claimPayload;
    if (!another) {
        // Taken by a client that leaves no claim: the broker said so, or it closed the
        // connection while it stayed up, its Will published (mosquitto 2.0.11 gives no reason).
        const bool taken = takenOver_ || (closedByBroker_ && availabilitySeen_ == options_.willPayload);
        if (taken && claimSeen_ == options_.claimPayload && !foreignLogged_) {
            options_.log("MQTT: a client that is not a Tavolin service took the client id " +
                         options_.clientId + " (it left no claim of its own on " + options_.claimTopic +
                         "); taking the id back: give that client another id");
            foreignLogged_ = true;
        }
        free();
        return;
    }
    if (answered_)
        clash();
    else
        answerWait_.start(kAnswerMs);  // no answer within it: the holder has gone
}

void MqttClient::clash()
{
    answerWait_.stop();
    if (!clashLogged_) {
        const std::string holder = escapeForLog(claimSeen_->toStdString());
        if (lostId_)
            options_.log("MQTT: the broker gave the client id " + options_.clientId +
                         " to another connection (" + holder + "): " + options_.clashAdvice +
                         "; this service stays off the broker until the other one goes offline");
        else
            options_.log("MQTT: the node's client id " + options_.clientId + " is held by another service (" +
                         holder + "): " + options_.clashAdvice +
                         "; this service stays off the broker until that one goes offline");
    }
    clashLogged_ = true;
    clashed_ = true;
    probing_ = false;
}

void MqttClient::free()
{
    answerWait_.stop();
    probeTimeout_.stop();
    clashed_ = probing_ = false;
    if (mosq_ && watching_)
        mosquitto_disconnect(mosq_);
    connected_ = attempting_ = watching_ = false;
    dropNotifiers();
    retry_.start(0);  // not from inside the library's own call, which the new client replaces
}

void MqttClient::onMessage(mosquitto*, void* self, const mosquitto_message* message)
{
    auto* client = static_cast<MqttClient*>(self);
    const QByteArray payload(static_cast<const char*>(message->payload), message->payloadlen);
    if (client->watching_) {
        client->onWatched(message->topic, payload, message->retain);
        return;
    }
    const Options& o = client->options_;
    if (!o.claimTopic.empty() && client->probeTopic() == message->topic) {
        client->afterCall(mosquitto_publish(client->mosq_, nullptr, o.claimTopic.c_str(),
                                            static_cast<int>(o.claimPayload.size()),
                                            o.claimPayload.constData(), 1, true));
        return;
    }
    emit client->messageReceived(QString::fromUtf8(message->topic), payload, message->retain);
}

void MqttClient::onLog(mosquitto*, void* self, int level, const char* text)
{
    if (level & MOSQ_LOG_ERR)
        static_cast<MqttClient*>(self)->libraryError_ = libraryText(text);
}
