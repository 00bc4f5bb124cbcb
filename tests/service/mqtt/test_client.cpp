/*
 * Runs an MQTT client on libmosquitto's own network thread while the test's thread keeps turning
 * the Qt event loop. The static callbacks run on the network thread and append to two lists under
 * one mutex, which the other methods read. Subscribing and publishing wait until the broker's
 * answer with their message id is in the second list, so they return only after the broker has
 * answered.
 */
#include "tests/service/mqtt/test_client.h"

#include <algorithm>
#include <mosquitto.h>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <stdexcept>

TestClient::TestClient(int port, const Login& login, const std::string& clientId)
{
    mosquitto_lib_init();
    // A null id makes the library generate one, which it accepts only with a clean session (true).
    // The callbacks get this back as self.
    mosq_ = mosquitto_new(clientId.empty() ? nullptr : clientId.c_str(), true, this);
    // The network thread reconnects by itself after a lost connection; an hour's delay puts that
    // beyond a test's run.
    if (!clientId.empty())
        mosquitto_reconnect_delay_set(mosq_, 3600, 3600, false);
    mosquitto_message_callback_set(mosq_, &TestClient::onMessage);
    mosquitto_subscribe_callback_set(
        mosq_, [](mosquitto* m, void* self, int mid, int, const int*) { onAcknowledged(m, self, mid); });
    mosquitto_publish_callback_set(mosq_, &TestClient::onAcknowledged);
    if (!login.caFile.empty())
        mosquitto_tls_set(mosq_, login.caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
    if (!login.user.empty())
        mosquitto_username_pw_set(mosq_, login.user.c_str(), login.password.c_str());
    if (mosquitto_connect(mosq_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(mosq_) != 0)
        throw std::runtime_error("the test client cannot connect to the broker");
}

TestClient::~TestClient()
{
    mosquitto_disconnect(mosq_);
    // Without force this joins the thread, which ends because of the disconnect before it; only
    // then can no callback touch the members.
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
}

void TestClient::subscribe(const std::string& filter)
{
    int mid = 0;
    mosquitto_subscribe(mosq_, &mid, filter.c_str(), 1);
    // An answer that came before this call is not missed, as ids stay in the list.
    waitFor(mid);
}

void TestClient::publish(const std::string& topic, const std::string& payload, bool retain)
{
    int mid = 0;
    mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                      retain);
    waitFor(mid);
}

void TestClient::waitFor(int mid)
{
    // The lock is held for one look only, so the network thread can add ids between looks.
    const bool acknowledged = waitUntil([&] {
        std::lock_guard lock(mutex_);
        return std::find(acknowledged_.begin(), acknowledged_.end(), mid) != acknowledged_.end();
    });
    if (!acknowledged)
        throw std::runtime_error("the broker did not acknowledge the test client");
}

std::vector<TestClient::Message> TestClient::messages() const
{
    std::lock_guard lock(mutex_);
    return messages_;
}

std::vector<TestClient::Message> TestClient::on(const std::string& topic) const
{
    std::vector<Message> out;
    for (const Message& m : messages())
        if (m.topic == topic)
            out.push_back(m);
    return out;
}

void TestClient::clear()
{
    std::lock_guard lock(mutex_);
    messages_.clear();
}

void TestClient::onMessage(mosquitto*, void* self, const mosquitto_message* m)
{
    auto* client = static_cast<TestClient*>(self);
    std::lock_guard lock(client->mutex_);
    // Copied because the library frees the message after the callback; the length is passed since
    // a payload may hold zero bytes.
    client->messages_.push_back(
        {m->topic, std::string(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen)),
         m->retain});
}

void TestClient::onAcknowledged(mosquitto*, void* self, int mid)
{
    auto* client = static_cast<TestClient*>(self);
    std::lock_guard lock(client->mutex_);
    client->acknowledged_.push_back(mid);
}

bool waitUntil(const std::function<bool()>& condition, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    // Checked before the time, so a condition that already holds returns true without running any
    // events.
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QEventLoop loop;
        // Wakes the loop for the next look even when no other event comes.
        QTimer::singleShot(2, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}
