#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct mosquitto;

// The far side of the broker, as Home Assistant or a script would be: a plain libmosquitto
// client on a thread of its own, keeping every message it receives.
class TestClient {
public:
    struct Message {
        std::string topic, payload;
        bool retained;
    };
    struct Login {
        std::string caFile;  // TLS when set
        std::string user, password;
    };

    // A client id given: connected as that client, and never again once the broker ends it.
    explicit TestClient(int port, const Login& login = {}, const std::string& clientId = {});
    ~TestClient();
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    // Each waits for the broker's acknowledgement.
    void subscribe(const std::string& filter);
    void publish(const std::string& topic, const std::string& payload, bool retain = false);

    std::vector<Message> messages() const;
    std::vector<Message> on(const std::string& topic) const;  // those of one topic, in order
    void clear();

private:
    void waitFor(int mid);
    static void onMessage(mosquitto*, void*, const struct mosquitto_message*);
    static void onAcknowledged(mosquitto*, void* self, int mid);

    mosquitto* mosq_;
    mutable std::mutex mutex_;
    std::vector<Message> messages_;
    std::vector<int> acknowledged_;
};

// Runs the Qt event loop (the service's side) until the condition holds or the time is up.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 5000);
