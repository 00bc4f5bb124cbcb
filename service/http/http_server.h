#pragma once

#include "service/http/http_daemon.h"
#include "service/http/http_deadlines.h"
#include "service/http/http_events.h"
#include "service/http/http_headers.h"
#include "service/http/http_routes.h"
#include "service/http/metrics.h"
#include "service/register_service.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <QObject>
#include <QTimer>
#include <string>
#include <sys/types.h>
#include <vector>

// The HTTP API over the register's queue (the routes in http_routes.h), served by
// libmicrohttpd on the Qt event loop (http_daemon.h), so that the one event thread that
// owns the line also reads every request. This class takes each request from its head
// through its body to its answer, and logs what was refused.
// Limits: a request not complete within 10 s or a kept-alive connection idle for 60 s is
// closed; a body over 4 KiB is 413, one without Content-Length 411.
class HttpServer : public QObject, private HttpDaemon::Handler {
    Q_OBJECT
public:
    struct Options {
        std::string address = "127.0.0.1";
        std::uint16_t port = 7595;  // 0: any free port
        std::string token;          // empty: none asked for
        std::vector<std::string> allowedHosts;
        bool verbose = false;  // log every request, not only the failed ones
        std::function<void(const std::string&)> log;
        std::chrono::milliseconds headerTime{3'000};    // from a request's first line to its headers' end
        std::chrono::milliseconds requestTime{10'000};  // from a request's first line to its end
        std::chrono::milliseconds idleTime{60'000};     // a kept-alive connection between requests
        std::chrono::milliseconds keepAlive{15'000};    // an event stream's comment when nothing else came
        // Set: listen on this local socket instead, for the programs of this machine, with no
        // token, Host or Origin check; mode 0660 with the group when given.
        std::filesystem::path localSocket;
        std::optional<gid_t> socketGroup;
        // Set: GET /metrics is served from it, and every answer is counted into it. It
        // outlives the server.
        Metrics* metrics = nullptr;
    };

    HttpServer(RegisterService& service, Options options, QObject* parent = nullptr);
    ~HttpServer() override;

    // Binds and listens, else says what failed.
    Expected<void> listen();
    std::uint16_t port() const { return daemon_.port(); }
    const std::filesystem::path& localSocket() const { return options_.localSocket; }  // empty: TCP
    // Stops taking connections, ends the event streams, and calls done once every answer
    // under way has been sent (at most half a second later).
    void finish(std::function<void()> done);

    struct Request;

private:
    // HttpDaemon::Handler
    int answer(MHD_Connection* connection, const char* url, const char* method, const char* version,
               const char* upload, std::size_t* uploadSize, void** context) override;
    void* connectionOpened(MHD_Connection* connection, int fd) override;
    void connectionClosed(void* socketContext) override;
    void* requestBegins(MHD_Connection* connection, const char* uri) override;
    void requestCompleted(MHD_Connection* connection, void* context) override;
    std::optional<std::string> answerInstead(MHD_Connection* connection) override;
    void log(const std::string& line) override { options_.log(line); }

    int begin(MHD_Connection* connection, Request& request);
    int takeBody(MHD_Connection* connection, const std::shared_ptr<Request>& request, const char* upload,
                 std::size_t* uploadSize);
    int answerResult(MHD_Connection* connection, Request& request);
    int applyChange(MHD_Connection* connection, const std::shared_ptr<Request>& request);
    int reply(MHD_Connection* connection, Request& request, unsigned status, const QByteArray& body,
              const char* contentType = nullptr, HttpHeaders::Kind kind = HttpHeaders::Kind::Api);
    int fail(MHD_Connection* connection, Request& request, unsigned status, const std::string& why);
    int counted(int queued, unsigned status);
    int openStream(MHD_Connection* connection, Request& request);
    void requestWhole(MHD_Connection* connection);
    void checkFinished();

    RegisterService& service_;
    Options options_;
    HttpRoutes::Site site_;
    ConnectionDeadlines deadlines_;
    int answering_ = 0;  // requests begun and not yet completed
    bool finishing_ = false;
    std::function<void()> finished_;
    QTimer finishCap_;
    ino_t socketFile_ = 0;  // the local socket's file as made here, removed at the end
    HttpDaemon daemon_;     // stopped first, in the destructor: its last callbacks reach all the rest
    EventStreams events_;
};
