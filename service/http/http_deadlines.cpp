#include "service/http/http_deadlines.h"

#include <algorithm>
#include <string>
#include <sys/socket.h>

struct ConnectionDeadlines::Connection {
    int fd;
    std::string address;
    Clock::time_point requestStart = Clock::now();  // its line's, or the connection's for its first
    Clock::time_point deadline = Clock::time_point::max();
    bool idle = false;    // kept alive between two requests
    bool proven = false;  // a request of it was taken
    bool ended = false;   // shut down here: the daemon closes it next
};

ConnectionDeadlines::ConnectionDeadlines(Limits limits) : limits_(limits)
{
    limits_.headerTime = std::min(limits_.headerTime, limits_.requestTime);
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &ConnectionDeadlines::closeOverdue);
}

ConnectionDeadlines::~ConnectionDeadlines()
{
    for (Connection* c : connections_)
        delete c;
}

void* ConnectionDeadlines::opened(int fd, std::string address)
{
    auto* c = new Connection{fd, std::move(address)};
    connections_.push_back(c);
    arm(*c, c->requestStart + limits_.headerTime);
    if (limits_.perAddress && !c->address.empty() && liveFrom(c->address) > limits_.perAddress) {
        // Every one of the address's has had a request taken: the new one is refused instead.
        Connection* oldest = oldestUnproven(&c->address);
        end(oldest ? *oldest : *c);
    } else if (connections_.size() > limits_.crowded) {
        if (Connection* oldest = oldestUnproven(nullptr))
            end(*oldest);
    }
    return c;
}

void ConnectionDeadlines::closed(void* connection)
{
    auto* c = static_cast<Connection*>(connection);
    std::erase(connections_, c);
    delete c;
}

// The request's times run from here, or from the connection's start for its first. A
// later one's idle limit no longer applies: one that came just before it would be cut off
// half-read.
void ConnectionDeadlines::requestBegins(void* connection)
{
    if (!connection)
        return;
    auto* c = static_cast<Connection*>(connection);
    if (c->idle)
        c->requestStart = Clock::now();
    arm(*c, c->requestStart + limits_.headerTime);
    c->idle = false;
}

void ConnectionDeadlines::headersIn(void* connection)
{
    if (auto* c = static_cast<Connection*>(connection); c && !c->ended)
        arm(*c, c->requestStart + limits_.requestTime);
}

void ConnectionDeadlines::proven(void* connection)
{
    if (connection)
        static_cast<Connection*>(connection)->proven = true;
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
    arm(*c, Clock::now() + limits_.idleTime);
}

void ConnectionDeadlines::arm(Connection& connection, Clock::time_point deadline)
{
    connection.deadline = deadline;
    if (deadline == Clock::time_point::max())
        return;
    const auto in = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (!timer_.isActive() || in.count() < timer_.remainingTime())
        timer_.start(static_cast<int>(std::max<std::int64_t>(in.count(), 0)));
}

void ConnectionDeadlines::closeOverdue()
{
    const auto now = Clock::now();
    Connection* next = nullptr;
    for (Connection* c : connections_) {
        if (c->deadline <= now)
            end(*c);
        if (c->deadline != Clock::time_point::max() && (!next || c->deadline < next->deadline))
            next = c;
    }
    if (next)
        arm(*next, next->deadline);
}

// Connections are kept in the order they came: the first unproven one is the oldest. The
// newest is never the one ended: it has had no time to show a request.
ConnectionDeadlines::Connection* ConnectionDeadlines::oldestUnproven(const std::string* address)
{
    const auto oldest = std::find_if(connections_.begin(), connections_.end() - 1, [&](const Connection* c) {
        return !c->proven && !c->ended && (!address || c->address == *address);
    });
    return oldest != connections_.end() - 1 ? *oldest : nullptr;
}

std::size_t ConnectionDeadlines::liveFrom(const std::string& address) const
{
    return static_cast<std::size_t>(
        std::count_if(connections_.begin(), connections_.end(),
                      [&](const Connection* c) { return !c->ended && c->address == address; }));
}

void ConnectionDeadlines::end(Connection& connection)
{
    ::shutdown(connection.fd, SHUT_RDWR);
    connection.ended = true;
    connection.deadline = Clock::time_point::max();
}
