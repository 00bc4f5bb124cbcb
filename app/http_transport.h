#pragma once

#include "serial/expected.h"

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

// One HTTP exchange's answer: its status and body.
struct HttpReply {
    long status = 0;
    std::string body;
};

// How an exchange failed, told apart so that the client says it in its own words.
struct HttpFailure {
    enum class Kind {
        Unreachable,  // no connection was made: nothing reached the service
        Impostor,     // the socket's server is not one this user may trust: nothing was sent
        TimedOut,     // no whole answer within the limit
        HungUp,       // the connection ended before the answer was whole
        NotHttp,      // the answer is not the register's API (or is far too long for one)
        Stopped,      // interrupted from another thread
    };
    Kind kind;
    std::string why;  // the detail: the system's words, or what was wrong with the answer
    int err = 0;      // the system's error number, when it gave one
};

// The far end of the register's HTTP API: the service's local socket, or its URL. One
// connection, kept for every exchange.
class HttpTransport {
public:
    using Clock = std::chrono::steady_clock;
    // The body of a stream as it comes; false ends the stream.
    using Data = std::function<bool(std::string_view)>;

    virtual ~HttpTransport() = default;

    // METHOD target with a JSON body (none when empty), the whole answer by the deadline.
    virtual Expected<HttpReply, HttpFailure> exchange(const char* method, const std::string& target,
                                                      const std::string& body,
                                                      Clock::time_point deadline) = 0;
    // GET target whose body is a stream: the answer's head by the deadline; a 200's body is
    // then handed to data until it ends, data says so, or nothing came for idle (a dead
    // link). Another status comes back whole, as from exchange.
    virtual Expected<HttpReply, HttpFailure> stream(const std::string& target, const Data& data,
                                                    Clock::time_point deadline,
                                                    std::chrono::milliseconds idle) = 0;
    // From any thread: ends the exchange or stream under way, and every later one, as Stopped.
    virtual void interrupt() = 0;
};
