/*
 * Holds one deadline per connection and a single-shot timer set for the earliest of them or
 * sooner. The Connection made by opened is passed back to the other calls as a void pointer until
 * closed frees it. A request's steps move its deadline through arm, where time_point::max() means
 * no limit. When the timer fires, closeOverdue shuts down what is overdue and sets the timer for
 * the nearest deadline left.
 */
#include "service/http_deadlines.h"

#include <algorithm>
#include <sys/socket.h>

struct ConnectionDeadlines::Connection {
    int fd;
    Clock::time_point deadline = Clock::time_point::max();
    bool idle = false;  // kept alive between two requests
};

ConnectionDeadlines::ConnectionDeadlines(std::chrono::milliseconds requestTime,
                                         std::chrono::milliseconds idleTime)
    : requestTime_(requestTime), idleTime_(idleTime)
{
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &ConnectionDeadlines::closeOverdue);
}

ConnectionDeadlines::~ConnectionDeadlines()
{
    for (Connection* c : connections_)
        delete c;
}

void* ConnectionDeadlines::opened(int fd)
{
    auto* c = new Connection{fd};
    connections_.push_back(c);
    arm(*c, Clock::now() + requestTime_);
    return c;
}

void ConnectionDeadlines::closed(void* connection)
{
    auto* c = static_cast<Connection*>(connection);
    std::erase(connections_, c);
    delete c;
}

// The rest of the request has its time from here, or from the connection's start for its
// first. A later one's idle limit no longer applies: one that came just before it would
// be cut off half-read.
void ConnectionDeadlines::requestBegins(void* connection)
{
    if (!connection)
        return;
    auto* c = static_cast<Connection*>(connection);
    const Clock::time_point end = Clock::now() + requestTime_;
    arm(*c, c->idle ? end : std::min(c->deadline, end));
    c->idle = false;
}

void ConnectionDeadlines::requestWhole(void* connection)
{
    if (connection)
        arm(*static_cast<Connection*>(connection), Clock::time_point::max());
}

void ConnectionDeadlines::answered(void* connection)
{
    if (!connection)
        return;
    auto* c = static_cast<Connection*>(connection);
    c->idle = true;
    arm(*c, Clock::now() + idleTime_);
}

void ConnectionDeadlines::arm(Connection& connection, Clock::time_point deadline)
{
    connection.deadline = deadline;
    if (deadline == Clock::time_point::max())
        return;
    // The timer is only brought forward here. A deadline that was dropped or moved back leaves it
    // to fire early, and closeOverdue then sets it anew.
    const auto in = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (!timer_.isActive() || in.count() < timer_.remainingTime())
        timer_.start(static_cast<int>(std::max<std::int64_t>(in.count(), 0)));
}

void ConnectionDeadlines::closeOverdue()
{
    const auto now = Clock::now();
    Connection* next = nullptr;
    for (Connection* c : connections_) {
        if (c->deadline <= now) {
            ::shutdown(c->fd, SHUT_RDWR);
            // Without this the entry would stay overdue and be shut down again at each pass until
            // closed is called.
            c->deadline = Clock::time_point::max();
        }
        if (c->deadline != Clock::time_point::max() && (!next || c->deadline < next->deadline))
            next = c;
    }
    if (next)
        arm(*next, next->deadline);
}
