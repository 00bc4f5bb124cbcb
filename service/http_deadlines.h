#pragma once

#include <chrono>
#include <QObject>
#include <QTimer>
#include <vector>

// The time limits of each connection: a request must be whole within its request time,
// and a kept-alive connection may sit idle between requests for its idle time. One past
// its limit is shut down; the daemon then sees it end and closes it.
class ConnectionDeadlines : public QObject {
public:
    using Clock = std::chrono::steady_clock;

    ConnectionDeadlines(std::chrono::milliseconds requestTime, std::chrono::milliseconds idleTime);
    ~ConnectionDeadlines() override;

    // A new connection on the socket; what is returned stands for it in the calls below.
    void* opened(int fd);
    void closed(void* connection);
    // Its request line has arrived.
    void requestBegins(void* connection);
    // Its whole request has arrived: no limit while it is answered.
    void requestWhole(void* connection);
    // Its answer has been sent: idle from now.
    void answered(void* connection);

private:
    struct Connection;
    void arm(Connection& connection, Clock::time_point deadline);
    void closeOverdue();

    std::chrono::milliseconds requestTime_, idleTime_;
    std::vector<Connection*> connections_;
    QTimer timer_;  // the earliest deadline
};
