#include "service/http/http_daemon.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <microhttpd.h>
#include <netinet/in.h>
#include <QHostAddress>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t kConnectionMemory = 16 * 1024;  // the request's line and headers must fit

}  // namespace

struct HttpDaemon::Glue {
    static HttpDaemon& of(void* cls) { return *static_cast<HttpDaemon*>(cls); }

    static MHD_Result answer(void* cls, MHD_Connection* connection, const char* url, const char* method,
                             const char* version, const char* upload, size_t* uploadSize, void** context)
    {
        of(cls).readingHead_.erase(connection);
        return static_cast<MHD_Result>(
            of(cls).handler_.answer(connection, url, method, version, upload, uploadSize, context));
    }

    static void connectionEvent(void* cls, MHD_Connection* connection, void** socketContext,
                                MHD_ConnectionNotificationCode event)
    {
        if (event == MHD_CONNECTION_NOTIFY_STARTED) {
            *socketContext = of(cls).handler_.connectionOpened(connection, socketOf(connection));
        } else {
            of(cls).readingHead_.erase(connection);
            of(cls).handler_.connectionClosed(*socketContext);
        }
    }

    static void* requestBegins(void* cls, const char* uri, MHD_Connection* connection)
    {
        of(cls).readingHead_.insert(connection);
        return of(cls).handler_.requestBegins(connection, uri);
    }

    static void requestCompleted(void* cls, MHD_Connection* connection, void** context,
                                 MHD_RequestTerminationCode)
    {
        of(cls).readingHead_.erase(connection);
        of(cls).handler_.requestCompleted(connection, *context);
        *context = nullptr;
    }

    // The library logs each head it refuses itself just before it answers it: the moment
    // to answer in its place (see answerRefusedHead). Its lines are the log's only when
    // verbose.
    static void logged(void* cls, const char* format, va_list arguments)
    {
        HttpDaemon& daemon = of(cls);
        daemon.answerRefusedHead();
        if (!daemon.verbose_)
            return;
        char text[512];
        std::vsnprintf(text, sizeof text, format, arguments);
        std::string line = text;
        while (!line.empty() && line.back() == '\n')
            line.pop_back();
        daemon.handler_.log("http: " + line);
    }
};

HttpDaemon::HttpDaemon(Handler& handler, QObject* parent) : QObject(parent), handler_(handler)
{
    timeout_.setSingleShot(true);
    connect(&timeout_, &QTimer::timeout, this, &HttpDaemon::run);
}

HttpDaemon::~HttpDaemon()
{
    stop();
}

static sockaddr_storage socketAddress(const std::string& text, std::uint16_t port, bool& v6)
{
    sockaddr_storage address{};
    const QHostAddress host(QString::fromStdString(text));
    v6 = host.protocol() == QAbstractSocket::IPv6Protocol;
    if (v6) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&address);
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(port);
        const Q_IPV6ADDR bytes = host.toIPv6Address();
        std::memcpy(&a6->sin6_addr, bytes.c, sizeof bytes.c);
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&address);
        a4->sin_family = AF_INET;
        a4->sin_port = htons(port);
        a4->sin_addr.s_addr = htonl(host.toIPv4Address());
    }
    return address;
}

Expected<void> HttpDaemon::start(const Settings& settings)
{
    bool v6 = false;
    sockaddr_storage address = socketAddress(settings.address, settings.port, v6);
    const bool given = settings.listenSocket >= 0;
    const bool local = given && !settings.tcp;
    // The library's log is always on: it is where a head the library refuses shows.
    const unsigned flags =
        MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG | (v6 && !local ? MHD_USE_IPv6 : 0);
    verbose_ = settings.verbose;
    const auto idle = std::chrono::ceil<std::chrono::seconds>(settings.idleTime);
    // Every option of the daemon, one a line. The logger comes first: the library warns of
    // any option read before it.
    auto option = [](MHD_OPTION name, intptr_t value, void* pointer = nullptr) {
        return MHD_OptionItem{name, value, pointer};
    };
    std::vector<MHD_OptionItem> options = {
        option(MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&Glue::logged), this),
        given ? option(MHD_OPTION_LISTEN_SOCKET, settings.listenSocket)
              : option(MHD_OPTION_SOCK_ADDR, 0, &address),
        option(MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(idle.count())),
        option(MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory),
        option(MHD_OPTION_CONNECTION_LIMIT, kMaxConnections),
        option(MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&Glue::connectionEvent), this),
        option(MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&Glue::requestCompleted), this),
        option(MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&Glue::requestBegins), this),
    };
    options.push_back(option(MHD_OPTION_END, 0));
    daemon_ = MHD_start_daemon(flags, local ? 0 : settings.port, nullptr, nullptr, &Glue::answer, this,
                               MHD_OPTION_ARRAY, options.data(), MHD_OPTION_END);
    if (!daemon_)
        return unexpected("cannot listen on " + settings.address + ":" + std::to_string(settings.port) +
                          ": " + std::strerror(errno ? errno : EADDRINUSE));
    port_ = local ? 0 : MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT)->port;
    const int epoll = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_EPOLL_FD)->epoll_fd;
    notifier_ = std::make_unique<QSocketNotifier>(epoll, QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &HttpDaemon::run);
    return {};
}

void HttpDaemon::stopListening()
{
    if (!daemon_)
        return;
    const int listening = MHD_quiesce_daemon(daemon_);
    if (listening >= 0)
        ::close(listening);
}

void HttpDaemon::stop()
{
    if (!daemon_)
        return;
    // The daemon may not stop with a connection suspended.
    for (MHD_Connection* c : std::set(suspended_))
        MHD_resume_connection(c);
    suspended_.clear();
    running_ = true;
    MHD_run(daemon_);
    notifier_.reset();
    timeout_.stop();
    MHD_stop_daemon(std::exchange(daemon_, nullptr));
}

void HttpDaemon::suspend(MHD_Connection* connection)
{
    suspended_.insert(connection);
    MHD_suspend_connection(connection);
}

// The daemon takes a resumed connection back on its next run, which it does not always
// wake itself for when it has no thread of its own. An answer that waited for its latch
// goes out at once: a trip through the event loop first costs the round trip.
void HttpDaemon::resume(MHD_Connection* connection, When when)
{
    suspended_.erase(connection);
    MHD_resume_connection(connection);
    if (running_)
        return;
    if (when == When::Now)
        run();
    else
        timeout_.start(0);
}

void* HttpDaemon::socketContext(MHD_Connection* connection)
{
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? info->socket_context : nullptr;
}

int HttpDaemon::socketOf(MHD_Connection* connection)
{
    return MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD)->connect_fd;
}

// libmicrohttpd 0.9.75 answers a head it refuses after reading it (a Content-Length of -1,
// +12, "12, 12" or 1e20) with its own page behind a second status line, inside the first
// answer's body. Its log line comes first, while that connection is the one whose head is in
// and has reached no answer call: the handler's answer goes out then, and the connection is
// shut, so that the library's one finds it closed and is never sent.
void HttpDaemon::answerRefusedHead()
{
    for (MHD_Connection* c : readingHead_) {
        if (!MHD_get_connection_info(c, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE) ||
            MHD_get_connection_info(c, MHD_CONNECTION_INFO_HTTP_STATUS))
            continue;
        readingHead_.erase(c);
        if (const std::optional<std::string> answer = handler_.answerInstead(c)) {
            const int fd = socketOf(c);
            [[maybe_unused]] const ssize_t sent =
                ::send(fd, answer->data(), answer->size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            ::shutdown(fd, SHUT_RDWR);
        }
        return;
    }
}

void HttpDaemon::run()
{
    if (!daemon_ || running_)
        return;
    running_ = true;
    MHD_run(daemon_);
    running_ = false;
    MHD_UNSIGNED_LONG_LONG wait = 0;
    if (MHD_get_timeout(daemon_, &wait) == MHD_YES)
        timeout_.start(static_cast<int>(std::min<MHD_UNSIGNED_LONG_LONG>(wait, 60'000)));
    else
        timeout_.stop();
    emit ran();
}
