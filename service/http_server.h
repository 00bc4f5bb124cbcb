#pragma once

#include "service/register_service.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <set>
#include <string>
#include <vector>

struct MHD_Daemon;
struct MHD_Connection;

// The HTTP API over the register's queue, served by libmicrohttpd on the Qt event loop
// (its epoll descriptor watched by a notifier, its timeouts by a timer; no thread of its
// own), so that the one event thread that owns the line also reads every request.
//   GET  /api/v1/register   the state
//   PUT  /api/v1/register   {"value": N}, answered after its latch
//   PATCH /api/v1/register  {"set": [..], "clear": [..]}, the same
//   GET  /api/v1/events     text/event-stream: the state at connect and after each change
//   GET  /, /NAME           the page's files
// Limits: a request not complete within 10 s or a kept-alive connection idle for 60 s is
// closed; a body over 4 KiB is 413, one without Content-Length 411.
class HttpServer : public QObject {
    Q_OBJECT
public:
    struct Options {
        std::string address = "127.0.0.1";
        std::uint16_t port = 7595;  // 0: any free port
        std::string token;          // empty: none asked for
        std::vector<std::string> allowedHosts;
        bool verbose = false;  // log every request, not only the failed ones
        std::function<void(const std::string&)> log;
        std::chrono::milliseconds requestTime{10'000};  // from a request's first line to its end
        std::chrono::milliseconds idleTime{60'000};     // a kept-alive connection between requests
    };

    HttpServer(RegisterService& service, Options options, QObject* parent = nullptr);
    ~HttpServer() override;

    // Binds and listens. Empty on success, else what failed.
    std::optional<std::string> listen();
    std::uint16_t port() const { return port_; }
    // Stops taking connections, ends the event streams, and calls done once every answer
    // under way has been sent (at most half a second later).
    void finish(std::function<void()> done);

    struct Connection;
    struct Request;
    struct Stream;
    struct Glue;  // libmicrohttpd's callbacks
    friend struct Glue;

private:
    int handle(MHD_Connection* connection, const char* url, const char* method, const char* uploadData,
               size_t* uploadSize, void** context);
    int begin(MHD_Connection* connection, Request& request);
    int route(MHD_Connection* connection, Request& request);
    void requestComplete(MHD_Connection* connection);
    int answerResult(MHD_Connection* connection, Request& request);
    int applyChange(MHD_Connection* connection, const std::shared_ptr<Request>& request);
    int reply(MHD_Connection* connection, Request& request, unsigned status, const QByteArray& body,
              const char* contentType = nullptr);
    int fail(MHD_Connection* connection, Request& request, unsigned status, const std::string& why);
    int openStream(MHD_Connection* connection, Request& request);
    void publish(const RegisterState& state);
    void run();
    void resume(MHD_Connection* connection);
    void armDeadline(Connection& connection, std::chrono::steady_clock::time_point deadline);
    void closeOverdue();
    void checkFinished();

    RegisterService& service_;
    Options options_;
    std::string machineName_;
    MHD_Daemon* daemon_ = nullptr;
    std::unique_ptr<QSocketNotifier> notifier_;
    QTimer timeout_;   // the daemon's own
    QTimer deadline_;  // the earliest request deadline
    std::uint16_t port_ = 0;
    std::vector<Connection*> connections_;
    std::vector<Stream*> streams_;
    std::set<MHD_Connection*> suspended_;
    int answering_ = 0;  // requests begun and not yet completed
    bool running_ = false;
    bool finishing_ = false;
    std::function<void()> finished_;
    QTimer finishCap_;
};
