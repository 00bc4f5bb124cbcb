#pragma once

#include <chrono>
#include <QObject>
#include <QTimer>
#include <string>
#include <vector>

// The time limits of each connection: a request's headers must be in within their short
// budget, the whole request within its request time, and a kept-alive connection may sit
// idle between requests for its idle time. One past its limit is shut down; the daemon
// then sees it end and closes it. When connections crowd, the oldest that has not yet had
// a request taken is ended, so that a flood of half-sent requests from many addresses
// still leaves room for clients that send whole ones (with the token, where one is asked).
// The same holds within one address's share: a connection over it ends that address's
// oldest one that has had no request taken, so that one local user holding idle sockets on
// 127.0.0.1 does not lock out the page, Home Assistant or Node-RED on the same machine.
class ConnectionDeadlines : public QObject {
public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        std::chrono::milliseconds headerTime, requestTime, idleTime;
        std::size_t crowded;     // past this many connections, each new one ends an unproven one
        std::size_t perAddress;  // past this many from one address, the same within it; 0: no share
    };
    explicit ConnectionDeadlines(Limits limits);
    ~ConnectionDeadlines() override;

    // A new connection on the socket, from the address (its bytes; empty: a local socket's,
    // which has no share); what is returned stands for it in the calls below.
    void* opened(int fd, std::string address = {});
    void closed(void* connection);
    // Its request line has arrived.
    void requestBegins(void* connection);
    // Its headers are in: the body has what is left of the request's time.
    void headersIn(void* connection);
    // A request of it was taken (it passed the token, where one is asked).
    void proven(void* connection);
    // Its whole request has arrived: no limit while it is answered.
    void requestWhole(void* connection);
    // Its answer has been sent: idle from now.
    void answered(void* connection);

private:
    struct Connection;
    void arm(Connection& connection, Clock::time_point deadline);
    void closeOverdue();
    // The oldest connection not yet proven (of the address, when given) other than the newest.
    Connection* oldestUnproven(const std::string* address);
    std::size_t liveFrom(const std::string& address) const;
    void end(Connection& connection);

    Limits limits_;
    std::vector<Connection*> connections_;
    QTimer timer_;  // the earliest deadline
};
