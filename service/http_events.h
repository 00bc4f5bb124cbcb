#pragma once

#include "service/register_state.h"

#include <memory>
#include <QObject>
#include <vector>

class HttpDaemon;
struct MHD_Connection;

// The event streams (GET /api/v1/events): each client gets the state at connect and after
// every change, as "event: state" blocks. A stream with nothing to send is suspended out
// of the daemon's loop, its client watched for hanging up.
class EventStreams : public QObject {
public:
    explicit EventStreams(HttpDaemon& daemon);
    ~EventStreams() override;

    // Queues a stream as the connection's answer, the state now its first event.
    int open(MHD_Connection* connection, const RegisterState& now);
    void publish(const RegisterState& state);
    // Ends every stream; wake resumes the suspended ones so that they end now.
    void endAll(bool wake);

private:
    struct Stream;
    struct Glue;
    void wake(Stream& stream);

    HttpDaemon& daemon_;
    std::vector<Stream*> streams_;
};
