#pragma once

#include "service/register_state.h"

#include <chrono>
#include <memory>
#include <QObject>
#include <string>
#include <vector>

class HttpDaemon;
struct MHD_Connection;

// The event streams (GET /api/v1/events): each client gets "retry: 2000", then the state at
// connect and after every change as "event: state" blocks whose id is the state's seq, and
// a comment whenever nothing else was sent for keepAlive, so that a proxy in front does not
// take the stream for dead. A stream with nothing to send is suspended out of the daemon's
// loop, its client watched for hanging up.
class EventStreams : public QObject {
public:
    EventStreams(HttpDaemon& daemon, std::chrono::milliseconds keepAlive);
    ~EventStreams() override;

    // Queues a stream as the connection's answer, the state now its first event.
    int open(MHD_Connection* connection, const RegisterState& now);
    void publish(const RegisterState& state);
    // Ends every stream; wake resumes the suspended ones so that they end now.
    void endAll(bool wake);

private:
    struct Stream;
    struct Glue;
    void send(Stream& stream, const std::string& text);
    void wake(Stream& stream);

    HttpDaemon& daemon_;
    std::chrono::milliseconds keepAlive_;
    std::vector<Stream*> streams_;
};
