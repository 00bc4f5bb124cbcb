#pragma once

#include <chrono>
#include <QObject>
#include <QTimer>
#include <vector>

// The time limits of each connection: a request's headers must be in within their short
// budget, the whole request within its request time, and a kept-alive connection may sit
// idle between requests for its idle time. One past its limit is shut down; the daemon
// then sees it end and closes it. When connections crowd, the oldest that has not yet had
// a request taken is ended, so that a flood of half-sent requests from many addresses
// still leaves room for clients that send whole ones (with the token, where one is asked).
class ConnectionDeadlines : public QObject {
public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        std::chrono::milliseconds headerTime, requestTime, idleTime;
        std::size_t crowded;  // past this many connections, each new one ends an unproven one
    };
    explicit ConnectionDeadlines(Limits limits);
    ~ConnectionDeadlines() override;

    // A new connection on the socket; what is returned stands for it in the calls below.
    void* opened(int fd);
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
    void endOldestUnproven();
    void end(Connection& connection);

    Limits limits_;
    std::vector<Connection*> connections_;
    QTimer timer_;  // the earliest deadline
};
