#pragma once

#include "serial/expected.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <set>
#include <string>

struct MHD_Daemon;
struct MHD_Connection;

// libmicrohttpd on the Qt event loop: its epoll descriptor watched by a notifier and its
// own timeouts by a timer, so that it needs no thread of its own and every callback runs
// on the thread that owns the line. Every option the daemon runs with is set in start().
class HttpDaemon : public QObject {
    Q_OBJECT
public:
    // Room for many clients, but not for one address to take it all: a browser opens six
    // at most. The share of one address is kept by the handler (a connection over it ends
    // that address's oldest idle one), not by the library, which would refuse the new one.
    static constexpr unsigned kMaxConnections = 1024;
    static constexpr unsigned kPerAddress = 128;
    // What the daemon calls back with. The contexts are the daemon's slots for the
    // handler's own per-connection and per-request objects.
    class Handler {
    public:
        virtual ~Handler() = default;
        virtual int answer(MHD_Connection* connection, const char* url, const char* method,
                           const char* version, const char* upload, std::size_t* uploadSize,
                           void** context) = 0;
        virtual void* connectionOpened(MHD_Connection* connection, int fd) = 0;
        virtual void connectionClosed(void* socketContext) = 0;
        // The request line has arrived; what is returned becomes the request's context.
        virtual void* requestBegins(MHD_Connection* connection, const char* uri) = 0;
        virtual void requestCompleted(MHD_Connection* connection, void* context) = 0;
        // The library is refusing the connection's head itself, before any answer call (a
        // Content-Length it cannot read): the whole answer to send in its place, after which
        // the connection is shut, or none to let the library's own stand.
        virtual std::optional<std::string> answerInstead(MHD_Connection* connection) = 0;
        virtual void log(const std::string& line) = 0;
    };

    struct Settings {
        std::string address;
        std::uint16_t port = 0;  // 0: any free port
        std::chrono::milliseconds idleTime{60'000};
        bool verbose = false;   // the library's own messages too
        int listenSocket = -1;  // a socket bound and listening already (the local one), taken over
        bool tcp = false;       // ... which is the address's own TCP socket, not the local one
    };

    explicit HttpDaemon(Handler& handler, QObject* parent = nullptr);
    ~HttpDaemon() override;

    // Binds and listens, else says what failed.
    Expected<void> start(const Settings& settings);
    std::uint16_t port() const { return port_; }
    // Closes the listening socket; connections already taken go on.
    void stopListening();
    // Resumes every suspended connection, lets the daemon end what it can, and stops it.
    void stop();

    // A connection out of the daemon's loop until resumed, as one waiting for its latch.
    void suspend(MHD_Connection* connection);
    enum class When { Soon, Now };  // Soon: on the loop's next turn, several resumed at once
    void resume(MHD_Connection* connection, When when = When::Soon);
    // The handler's object for the connection, as connectionOpened returned it.
    static void* socketContext(MHD_Connection* connection);
    static int socketOf(MHD_Connection* connection);

signals:
    void ran();  // after each turn of the daemon

private:
    struct Glue;
    void run();
    void answerRefusedHead();

    Handler& handler_;
    bool verbose_ = false;
    // Connections whose request line has come and whose head has not yet reached the handler.
    std::set<MHD_Connection*> readingHead_;
    MHD_Daemon* daemon_ = nullptr;
    std::unique_ptr<QSocketNotifier> notifier_;
    QTimer timeout_;  // the daemon's own
    std::set<MHD_Connection*> suspended_;
    std::uint16_t port_ = 0;
    bool running_ = false;
};
