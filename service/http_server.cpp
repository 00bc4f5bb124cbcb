/*
 * Serves the register's state, changes to it, a built-in page and a stream of state events over
 * HTTP, by running a libmicrohttpd daemon inside Qt's event loop. The daemon has no thread of its
 * own: its epoll descriptor and timeout_ lead to run, whose MHD_run calls back through Glue into
 * handle, route and the stream reader. A change suspends its connection until the service has a
 * result, and an event stream is suspended while it has nothing to send. Both come back through
 * resume, and neither may still be suspended when the daemon stops.
 */
#include "service/http_server.h"

#include "service/change_body.h"
#include "service/request_rules.h"

#include <algorithm>
#include <arpa/inet.h>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <microhttpd.h>
#include <netinet/in.h>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QHostInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <set>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

// The page's files are compiled into the library; a static library needs them named.
static void initPage()
{
    // Q_INIT_RESOURCE cannot be used inside a namespace, so this function stands outside the one
    // below.
    Q_INIT_RESOURCE(page);
}

using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMaxBody = 4096;
constexpr std::size_t kConnectionMemory = 16 * 1024;  // the request's line and headers must fit
constexpr unsigned kMaxConnections = 512;
constexpr std::size_t kMaxStreamBacklog = 256 * 1024;  // events a client has not read yet
constexpr const char* kJson = "application/json; charset=utf-8";
constexpr const char* kRegisterPath = "/api/v1/register";
constexpr const char* kEventsPath = "/api/v1/events";

std::optional<std::string_view> header(MHD_Connection* connection, const char* name)
{
    const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
    return value ? std::optional<std::string_view>(value) : std::nullopt;
}

// A lookup by name gives a single value even when the header is repeated, so repeats are counted
// by visiting the headers. Names are compared without regard to case, and MHD_YES keeps the visit
// going.
std::size_t headerCount(MHD_Connection* connection, const char* name)
{
    struct Count {
        const char* name;
        std::size_t n = 0;
    } count{name};
    MHD_get_connection_values(
        connection, MHD_HEADER_KIND,
        [](void* cls, MHD_ValueKind, const char* key, const char*) {
            auto* c = static_cast<Count*>(cls);
            c->n += strcasecmp(key, c->name) == 0;
            return MHD_YES;
        },
        &count);
    return count.n;
}

// What a log line may show of a path: printable, and short.
std::string printable(std::string_view text)
{
    std::string out;
    // A byte outside 0x20 to 0x7E becomes '?', so a line break cannot split a log line. A text of
    // 130 bytes gives its first 120 and "...".
    for (const char c : text.substr(0, 120))
        out += (c >= 0x20 && c < 0x7F) ? c : '?';
    return text.size() > 120 ? out + "..." : out;
}

QByteArray errorJson(const std::string& why)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("error"), QString::fromStdString(why)}})
        .toJson(QJsonDocument::Compact);
}

// reply sends nosniff, so a browser goes by this type and refuses a script or stylesheet that
// carries a wrong one. A new kind of page file needs its suffix added here.
const char* pageType(const QString& name)
{
    const QString suffix = QFileInfo(name).suffix().toLower();
    if (suffix == QLatin1String("html"))
        return "text/html; charset=utf-8";
    if (suffix == QLatin1String("js"))
        return "text/javascript; charset=utf-8";
    if (suffix == QLatin1String("css"))
        return "text/css; charset=utf-8";
    if (suffix == QLatin1String("svg"))
        return "image/svg+xml";
    if (suffix == QLatin1String("png"))
        return "image/png";
    if (suffix == QLatin1String("ico"))
        return "image/x-icon";
    return "application/octet-stream";
}

}  // namespace

// Made when the daemon reports a new connection and deleted when it reports the close. Both
// connections_ and the daemon's socket context point to it. A deadline of max() means no limit.
struct HttpServer::Connection {
    MHD_Connection* handle;
    int fd;
    Clock::time_point deadline = Clock::time_point::max();
    bool idle = false;  // kept alive between two requests
};

// One request's progress over the repeated calls of handle. A read or an early refusal goes from
// Start to Headers, which stands for answered; a change that reaches the service goes through
// Body, Waiting and Ready first.
struct HttpServer::Request {
    enum class Phase { Start, Headers, Body, Waiting, Ready } phase = Phase::Start;
    std::string method, path, peer;
    ChangeKind kind = ChangeKind::Put;
    QByteArray body;
    bool suspended = false;
    std::optional<RegisterService::Result> result;
};

struct HttpServer::Stream {
    HttpServer* server = nullptr;
    MHD_Connection* connection = nullptr;
    std::string pending;  // events not yet handed to the connection
    bool suspended = false;
    bool ended = false;                       // the client went away, or the server is finishing
    bool overrun = false;                     // the client stopped reading
    std::unique_ptr<QSocketNotifier> hangup;  // watches a suspended stream's client
};

// The daemon's C callbacks. cls is the HttpServer given to MHD_start_daemon, except in readStream
// and streamEnded, where it is the Stream.
struct HttpServer::Glue {
    static MHD_Result answer(void* cls, MHD_Connection* connection, const char* url, const char* method,
                             const char*, const char* uploadData, size_t* uploadSize, void** context)
    {
        return static_cast<MHD_Result>(
            static_cast<HttpServer*>(cls)->handle(connection, url, method, uploadData, uploadSize, context));
    }

    static void connectionEvent(void* cls, MHD_Connection* connection, void** socketContext,
                                MHD_ConnectionNotificationCode event)
    {
        auto* server = static_cast<HttpServer*>(cls);
        if (event == MHD_CONNECTION_NOTIFY_STARTED) {
            const int fd = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD)->connect_fd;
            auto* c = new Connection{connection, fd};
            server->connections_.push_back(c);
            *socketContext = c;
            server->armDeadline(*c, Clock::now() + server->options_.requestTime);
            return;
        }
        auto* c = static_cast<Connection*>(*socketContext);
        std::erase(server->connections_, c);
        delete c;
    }

    // The request line has arrived: the rest of the request has its ten seconds from here,
    // or from the connection's start for its first. A later one's idle limit no longer
    // applies: one that came just before it would be cut off half-read.
    static void* requestBegins(void* cls, const char*, MHD_Connection* connection)
    {
        auto* server = static_cast<HttpServer*>(cls);
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        if (info && info->socket_context) {
            auto* c = static_cast<Connection*>(info->socket_context);
            const Clock::time_point end = Clock::now() + server->options_.requestTime;
            server->armDeadline(*c, c->idle ? end : std::min(c->deadline, end));
            c->idle = false;
        }
        // What is returned here becomes the request's context, and null is how handle knows a
        // request it has not seen yet.
        return nullptr;
    }

    static void requestCompleted(void* cls, MHD_Connection* connection, void** context,
                                 MHD_RequestTerminationCode)
    {
        auto* server = static_cast<HttpServer*>(cls);
        auto* request = static_cast<std::shared_ptr<Request>*>(*context);
        // A request that ended before handle saw it has no context and was not counted in
        // answering_. Deleting the holder also lets the weak_ptr in applyChange expire, so a late
        // result finds no request.
        if (request) {
            delete request;
            *context = nullptr;
            --server->answering_;
        }
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        if (info && info->socket_context) {
            auto* c = static_cast<Connection*>(info->socket_context);
            c->idle = true;
            server->armDeadline(*c, Clock::now() + server->options_.idleTime);
        }
    }

    static ssize_t readStream(void* cls, std::uint64_t, char* buffer, size_t max)
    {
        auto* stream = static_cast<Stream*>(cls);
        if (stream->overrun)
            return MHD_CONTENT_READER_END_WITH_ERROR;
        if (!stream->pending.empty()) {
            // Pending events are handed over before ended is looked at, so what was queued before
            // the end still goes out. With 2500 bytes pending and a max of 1024, three calls take
            // 1024, 1024 and 452.
            const size_t n = std::min(max, stream->pending.size());
            std::memcpy(buffer, stream->pending.data(), n);
            stream->pending.erase(0, n);
            return static_cast<ssize_t>(n);
        }
        if (stream->ended)
            return MHD_CONTENT_READER_END_OF_STREAM;
        // Nothing to send until the next event: out of the daemon's loop till then, with
        // the client watched for hanging up, which a suspended connection does not see.
        stream->suspended = true;
        stream->server->suspended_.insert(stream->connection);
        MHD_suspend_connection(stream->connection);
        stream->hangup->setEnabled(true);
        // Zero means no data yet; the daemon asks again once the connection is resumed.
        return 0;
    }

    // Called when the daemon frees the response, whether the stream ended or the client left. The
    // stream leaves streams_ before it is deleted, so that publish and finish do not meet a freed
    // one.
    static void streamEnded(void* cls)
    {
        auto* stream = static_cast<Stream*>(cls);
        std::erase(stream->server->streams_, stream);
        delete stream;
    }

    static void logged(void* cls, const char* format, va_list arguments)
    {
        char text[512];
        std::vsnprintf(text, sizeof text, format, arguments);
        std::string line = text;
        while (!line.empty() && line.back() == '\n')
            line.pop_back();
        static_cast<HttpServer*>(cls)->options_.log("http: " + line);
    }
};

HttpServer::HttpServer(RegisterService& service, Options options, QObject* parent)
    : QObject(parent), service_(service), options_(std::move(options)),
      machineName_(QHostInfo::localHostName().toStdString())
{
    initPage();
    if (!options_.log)
        options_.log = [](const std::string&) {};
    timeout_.setSingleShot(true);
    connect(&timeout_, &QTimer::timeout, this, &HttpServer::run);
    deadline_.setSingleShot(true);
    connect(&deadline_, &QTimer::timeout, this, &HttpServer::closeOverdue);
    finishCap_.setSingleShot(true);
    finishCap_.setInterval(500);
    connect(&finishCap_, &QTimer::timeout, this, [this] {
        // exchange empties finished_ before the call, so checkFinished cannot call the same
        // function a second time.
        if (finished_)
            std::exchange(finished_, nullptr)();
    });
    connect(&service_, &RegisterService::stateChanged, this, &HttpServer::publish);
}

// Streams are marked ended before they are resumed; otherwise readStream would suspend them again
// during the MHD_run below, and the daemon would be stopped with suspended connections.
HttpServer::~HttpServer()
{
    if (!daemon_)
        return;
    // The daemon may not stop with a connection suspended.
    for (Stream* s : streams_)
        s->ended = true;
    for (MHD_Connection* c : std::set(suspended_))
        MHD_resume_connection(c);
    suspended_.clear();
    // Makes run return at once and resume schedule nothing while the daemon is taken down.
    running_ = true;
    MHD_run(daemon_);
    // The notifier watches the epoll descriptor that MHD_stop_daemon closes, so it goes first.
    notifier_.reset();
    MHD_stop_daemon(daemon_);
}

std::optional<std::string> HttpServer::listen()
{
    sockaddr_storage address{};
    const QHostAddress host(QString::fromStdString(options_.address));
    // No thread flag is given, so connections are served only inside MHD_run. Without
    // MHD_ALLOW_SUSPEND_RESUME neither changes nor streams could be suspended.
    unsigned flags = MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME;
    if (options_.verbose)
        flags |= MHD_USE_ERROR_LOG;
    if (host.protocol() == QAbstractSocket::IPv6Protocol) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&address);
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(options_.port);
        // These bytes are in network order already, unlike the IPv4 address below, which Qt gives
        // in host order and htonl converts.
        const Q_IPV6ADDR bytes = host.toIPv6Address();
        std::memcpy(&a6->sin6_addr, bytes.c, sizeof bytes.c);
        flags |= MHD_USE_IPv6;
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&address);
        a4->sin_family = AF_INET;
        a4->sin_port = htons(options_.port);
        a4->sin_addr.s_addr = htonl(host.toIPv4Address());
    }
    // The options are variadic, so each value must have the type the daemon reads: unsigned for
    // the timeout and connection limit, size_t for the memory limit. The timeout is in whole
    // seconds, where 0 means none, so idleTime is rounded up: 500 ms gives 1.
    daemon_ = MHD_start_daemon(
        flags, options_.port, nullptr, nullptr, &Glue::answer, this, MHD_OPTION_SOCK_ADDR, &address,
        MHD_OPTION_CONNECTION_TIMEOUT,
        static_cast<unsigned>(std::chrono::ceil<std::chrono::seconds>(options_.idleTime).count()),
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, MHD_OPTION_CONNECTION_LIMIT, kMaxConnections,
        MHD_OPTION_NOTIFY_CONNECTION, &Glue::connectionEvent, this, MHD_OPTION_NOTIFY_COMPLETED,
        &Glue::requestCompleted, this, MHD_OPTION_URI_LOG_CALLBACK, &Glue::requestBegins, this,
        MHD_OPTION_EXTERNAL_LOGGER, &Glue::logged, this, MHD_OPTION_END);
    if (!daemon_)
        return "cannot listen on " + options_.address + ":" + std::to_string(options_.port) + ": " +
               std::strerror(errno ? errno : EADDRINUSE);
    // Read back because port 0 lets the system choose one; route needs the real port to judge the
    // Host header.
    port_ = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT)->port;
    const int epoll = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_EPOLL_FD)->epoll_fd;
    // The epoll descriptor becomes readable when a socket in the daemon's loop is ready, so one
    // notifier covers the listening socket and the connections.
    notifier_ = std::make_unique<QSocketNotifier>(epoll, QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &HttpServer::run);
    return std::nullopt;
}

// The daemon takes a resumed connection back on its next run, which it does not always
// wake itself for when it has no thread of its own.
void HttpServer::resume(MHD_Connection* connection)
{
    suspended_.erase(connection);
    MHD_resume_connection(connection);
    // Only a later run is scheduled here, so callers can go on using their stream and looping over
    // streams_. Inside run no timer is needed, since run asks for the next wait after MHD_run.
    if (!running_)
        timeout_.start(0);
}

void HttpServer::run()
{
    if (!daemon_ || running_)
        return;
    running_ = true;
    MHD_run(daemon_);
    running_ = false;
    MHD_UNSIGNED_LONG_LONG wait = 0;
    // Without a timeout the daemon waits for nothing but its sockets. The cap of 60 s keeps the
    // value within an int; waking too early does no harm, as run just asks again.
    if (MHD_get_timeout(daemon_, &wait) == MHD_YES)
        timeout_.start(static_cast<int>(std::min<MHD_UNSIGNED_LONG_LONG>(wait, 60'000)));
    else
        timeout_.stop();
    checkFinished();
}

// One timer serves all connections and is only brought forward here. With 3000 ms left on it, a
// deadline 10000 ms away leaves it alone and one 1000 ms away restarts it. A dropped deadline does
// not stop it: closeOverdue finds nothing due and sets it again.
void HttpServer::armDeadline(Connection& connection, Clock::time_point deadline)
{
    connection.deadline = deadline;
    if (deadline == Clock::time_point::max())
        return;
    const auto in = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (!deadline_.isActive() || in.count() < deadline_.remainingTime())
        deadline_.start(static_cast<int>(std::max<std::int64_t>(in.count(), 0)));
}

// A connection past its deadline is shut down; the daemon then sees it end and closes it.
void HttpServer::closeOverdue()
{
    const auto now = Clock::now();
    auto next = Clock::time_point::max();
    for (Connection* c : connections_) {
        if (c->deadline <= now) {
            ::shutdown(c->fd, SHUT_RDWR);
            // Otherwise the entry would stay overdue, and the timer would fire at 0 ms over and
            // over until the daemon has closed the connection.
            c->deadline = Clock::time_point::max();
        }
        next = std::min(next, c->deadline);
    }
    if (next != Clock::time_point::max())
        armDeadline(**std::find_if(connections_.begin(), connections_.end(),
                                   [&](Connection* c) { return c->deadline == next; }),
                    next);
}

// The daemon calls this several times per request: first without a context, then with each piece
// of the body, then with *uploadSize at 0. MHD_YES without a queued response leaves the request
// open for further calls, and MHD_NO closes the connection.
int HttpServer::handle(MHD_Connection* connection, const char* url, const char* method,
                       const char* uploadData, size_t* uploadSize, void** context)
{
    auto* holder = static_cast<std::shared_ptr<Request>*>(*context);
    if (!holder) {
        // The context holds a shared_ptr so that applyChange can give the service a weak_ptr to
        // the request. requestCompleted deletes the holder and takes back the count in answering_.
        holder = new std::shared_ptr<Request>(std::make_shared<Request>());
        *context = holder;
        ++answering_;
        Request& r = **holder;
        r.method = method;
        r.path = url;
        if (const MHD_ConnectionInfo* info =
                MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS))
            r.peer = QHostAddress(info->client_addr).toString().toStdString();
        // An answer queued before the daemon has taken the whole request ends the
        // connection after it; a request without a body is whole at the next call, so it
        // is answered there and the connection kept alive. One with a body is judged now,
        // before a body that will be refused is read.
        const std::optional<std::string_view> length = header(connection, MHD_HTTP_HEADER_CONTENT_LENGTH);
        if ((!length || *length == "0") && !header(connection, MHD_HTTP_HEADER_TRANSFER_ENCODING))
            return MHD_YES;
        return begin(connection, r);
    }
    Request& r = **holder;
    switch (r.phase) {
    case Request::Phase::Start: return begin(connection, r);
    case Request::Phase::Headers: return MHD_NO;  // answered already
    case Request::Phase::Body:
        if (*uploadSize != 0) {
            if (r.body.size() + static_cast<qsizetype>(*uploadSize) > static_cast<qsizetype>(kMaxBody))
                return fail(connection, r, MHD_HTTP_CONTENT_TOO_LARGE, "the body is over 4 KiB");
            // On return *uploadSize says how many bytes were left unread, so 0 reports the piece
            // as used up; otherwise the daemon would offer it again.
            r.body.append(uploadData, static_cast<qsizetype>(*uploadSize));
            *uploadSize = 0;
            return MHD_YES;
        }
        requestComplete(connection);
        return applyChange(connection, *holder);
    case Request::Phase::Waiting: return MHD_YES;
    // The callback in applyChange has stored the result and resumed the connection, and the daemon
    // now calls again for the answer.
    case Request::Phase::Ready: return answerResult(connection, r);
    }
    return MHD_NO;
}

int HttpServer::begin(MHD_Connection* connection, Request& r)
{
    const int result = route(connection, r);
    // In phase Body the deadline stays in force until handle has the whole body. In the other case
    // route has answered, and nothing more is waited for.
    if (r.phase != Request::Phase::Body)
        requestComplete(connection);
    return result;
}

int HttpServer::answerResult(MHD_Connection* connection, Request& r)
{
    const RegisterService::Result result = *r.result;
    if (result.error)
        return fail(connection, r, MHD_HTTP_SERVICE_UNAVAILABLE, *result.error);
    return reply(connection, r, MHD_HTTP_OK, stateJson(result.state));
}

// Judges a request by its line and headers alone, and either answers it or leaves it in phase
// Body. The order decides which refusal is sent: Host comes first, even for the page, then path,
// method and token. Only changes go through the origin, type and length checks.
int HttpServer::route(MHD_Connection* connection, Request& r)
{
    const std::optional<std::string_view> host = header(connection, MHD_HTTP_HEADER_HOST);
    if (!host || !RequestRules::hostAllowed(*host, port_, machineName_, options_.allowedHosts))
        return fail(connection, r, MHD_HTTP_MISDIRECTED_REQUEST,
                    "the Host header must name this machine: an IP address, localhost, its host name or "
                    "one given with --allow-host, and the port listened on");
    const bool reading = r.method == MHD_HTTP_METHOD_GET || r.method == MHD_HTTP_METHOD_HEAD;
    const bool isRegister = r.path == kRegisterPath;
    const bool isEvents = r.path == kEventsPath;
    if (!isRegister && !isEvents) {
        // The page's files hold no state and need no token.
        const QString name =
            r.path == "/" ? QStringLiteral("index.html") : QString::fromStdString(r.path.substr(1));
        const QString file = QStringLiteral(":/page/") + name;
        // "/" gives :/page/index.html and "/app.js" gives :/page/app.js, while "/a/app.js" and
        // "/.x" are answered with 404 without a lookup.
        const bool plain =
            !name.isEmpty() && !name.contains(QLatin1Char('/')) && !name.startsWith(QLatin1Char('.'));
        if (!plain || !QFileInfo(file).isFile())
            return fail(connection, r, MHD_HTTP_NOT_FOUND, "no such page: " + printable(r.path));
        if (!reading)
            return fail(connection, r, MHD_HTTP_METHOD_NOT_ALLOWED, "the page is only read (GET)");
        QFile f(file);
        f.open(QIODevice::ReadOnly);
        return reply(connection, r, MHD_HTTP_OK, f.readAll(), pageType(name));
    }
    const bool changing = isRegister && (r.method == MHD_HTTP_METHOD_PUT || r.method == "PATCH");
    if (!reading && !changing)
        return fail(connection, r, MHD_HTTP_METHOD_NOT_ALLOWED,
                    isRegister ? "the register takes GET, PUT and PATCH" : "the events are only read (GET)");
    if (!options_.token.empty() &&
        !RequestRules::tokenMatches(header(connection, MHD_HTTP_HEADER_AUTHORIZATION), options_.token))
        return fail(connection, r, MHD_HTTP_UNAUTHORIZED, "this API needs \"Authorization: Bearer TOKEN\"");
    if (reading) {
        if (isEvents)
            return openStream(connection, r);
        return reply(connection, r, MHD_HTTP_OK, stateJson(service_.state()));
    }
    if (!RequestRules::originAllowed(header(connection, MHD_HTTP_HEADER_ORIGIN), *host))
        return fail(connection, r, MHD_HTTP_FORBIDDEN, "a change is taken only from this service's own page");
    if (!RequestRules::isJson(header(connection, MHD_HTTP_HEADER_CONTENT_TYPE)))
        return fail(connection, r, MHD_HTTP_UNSUPPORTED_MEDIA_TYPE,
                    "a change must be sent as application/json");
    // The size must be known here, before the body is read, so a body sent with a
    // Transfer-Encoding is refused.
    const std::optional<std::string_view> length = header(connection, MHD_HTTP_HEADER_CONTENT_LENGTH);
    if (!length || header(connection, MHD_HTTP_HEADER_TRANSFER_ENCODING))
        return fail(connection, r, MHD_HTTP_LENGTH_REQUIRED, "a change needs a Content-Length");
    // Two lengths leave where the body ends to whoever reads it: a proxy in front may
    // read another request than this one.
    if (headerCount(connection, MHD_HTTP_HEADER_CONTENT_LENGTH) > 1)
        return fail(connection, r, MHD_HTTP_BAD_REQUEST, "Content-Length is given more than once");
    std::size_t size = 0;
    const auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), size);
    // from_chars stops at the first character that is not a digit, so the end is compared too:
    // "12x" is refused, as is a number too large for size_t.
    if (error != std::errc() || end != length->data() + length->size())
        return fail(connection, r, MHD_HTTP_BAD_REQUEST, "Content-Length is not a number");
    if (size > kMaxBody)
        return fail(connection, r, MHD_HTTP_CONTENT_TOO_LARGE, "the body is over 4 KiB");
    r.kind = r.method == MHD_HTTP_METHOD_PUT ? ChangeKind::Put : ChangeKind::Patch;
    r.phase = Request::Phase::Body;
    return MHD_YES;
}

// The whole request has arrived: no deadline while it is answered, however long a latch
// or an event stream takes.
void HttpServer::requestComplete(MHD_Connection* connection)
{
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (info && info->socket_context)
        armDeadline(*static_cast<Connection*>(info->socket_context), Clock::time_point::max());
}

// The service may call back inside submit or later. If it did so inside, the phase is Ready on
// return and the answer goes out at once. Otherwise the connection is suspended, and the callback
// stores the result and resumes it.
int HttpServer::applyChange(MHD_Connection* connection, const std::shared_ptr<Request>& request)
{
    Request& r = *request;
    const auto parsed = parseChange(r.kind, r.body, service_.state().bits);
    if (const auto* why = std::get_if<std::string>(&parsed))
        return fail(connection, r, MHD_HTTP_BAD_REQUEST, *why);
    // Set before submit, because setting it afterwards would overwrite the Ready of a callback
    // that ran at once.
    r.phase = Request::Phase::Waiting;
    // The client may leave before the result comes. requestCompleted then frees the request, and
    // the callback must not touch the connection either, which an expired weak_ptr tells it.
    std::weak_ptr<Request> waiting = request;
    service_.submit(std::get<RegisterChange>(parsed),
                    [this, waiting, connection](const RegisterService::Result& result) {
                        const std::shared_ptr<Request> r = waiting.lock();
                        if (!r)
                            return;
                        r->result = result;
                        r->phase = Request::Phase::Ready;
                        // Still false when the callback runs inside submit, where there is no
                        // suspended connection to resume.
                        if (r->suspended) {
                            r->suspended = false;
                            resume(connection);
                        }
                    });
    if (r.phase == Request::Phase::Ready)  // answered at once: offline or stopping
        return answerResult(connection, r);
    r.suspended = true;
    suspended_.insert(connection);
    MHD_suspend_connection(connection);
    return MHD_YES;
}

int HttpServer::reply(MHD_Connection* connection, Request& r, unsigned status, const QByteArray& body,
                      const char* contentType)
{
    // The bytes are copied because body is often a temporary, gone before the daemon has sent it.
    MHD_Response* response = MHD_create_response_from_buffer(
        static_cast<size_t>(body.size()), const_cast<char*>(body.constData()), MHD_RESPMEM_MUST_COPY);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, contentType ? contentType : kJson);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    if (status == MHD_HTTP_METHOD_NOT_ALLOWED)
        MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW,
                                r.path == kRegisterPath ? "GET, HEAD, PUT, PATCH" : "GET, HEAD");
    if (status == MHD_HTTP_UNAUTHORIZED)
        MHD_add_response_header(response, MHD_HTTP_HEADER_WWW_AUTHENTICATE, "Bearer");
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    // Gives up this function's own reference; the daemon keeps one for as long as it needs the
    // queued response.
    MHD_destroy_response(response);
    r.phase = Request::Phase::Headers;  // anything after this is for a request already answered
    if (options_.verbose && status < 400)
        options_.log(r.method + " " + printable(r.path) + " from " + r.peer + ": " + std::to_string(status));
    return queued;
}

int HttpServer::fail(MHD_Connection* connection, Request& r, unsigned status, const std::string& why)
{
    // Refusals are logged whatever verbose says, which is why reply logs only statuses below 400.
    options_.log(printable(r.method) + " " + printable(r.path) + " from " + r.peer + ": " +
                 std::to_string(status) + " " + why);
    return reply(connection, r, status, errorJson(why));
}

// Queues a response of unknown size whose body readStream takes from pending for as long as the
// stream lives. The response owns the stream, and streamEnded frees it.
int HttpServer::openStream(MHD_Connection* connection, Request& r)
{
    auto* stream = new Stream;
    stream->server = this;
    stream->connection = connection;
    const int fd = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD)->connect_fd;
    stream->hangup = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    // While the connection is in the daemon's loop, the daemon watches the socket itself;
    // readStream turns this watch on when it suspends.
    stream->hangup->setEnabled(false);
    connect(stream->hangup.get(), &QSocketNotifier::activated, this, [stream, fd] {
        char byte;
        // MSG_PEEK leaves the byte for the daemon to read. A result of 0 means the client closed
        // its side, and an error other than EAGAIN or EINTR counts as gone too.
        const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        // Turned off whatever was found: unread bytes would keep the socket readable and fire the
        // notifier without end.
        stream->hangup->setEnabled(false);
        if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR)))
            return;  // the client sent something more: not a hang-up
        stream->ended = true;
        if (stream->suspended) {
            stream->suspended = false;
            stream->server->resume(stream->connection);
        }
    });
    // A line break ends the data field and a blank line ends the event, so the JSON has to be a
    // single line.
    stream->pending = "event: state\ndata: " + stateJson(service_.state()).toStdString() + "\n\n";
    streams_.push_back(stream);
    MHD_Response* response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 1024, &Glue::readStream,
                                                               stream, &Glue::streamEnded);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/event-stream");
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    r.phase = Request::Phase::Headers;
    if (options_.verbose)
        options_.log(r.method + " " + printable(r.path) + " from " + r.peer + ": 200, events follow");
    return queued;
}

void HttpServer::publish(const RegisterState& state)
{
    const std::string event = "event: state\ndata: " + stateJson(state).toStdString() + "\n\n";
    for (Stream* s : streams_) {
        if (s->ended || s->overrun)
            continue;
        s->pending += event;
        // Checked after the event is added: a stream may hold exactly 262144 bytes, and one byte
        // more breaks it off.
        if (s->pending.size() > kMaxStreamBacklog) {
            s->overrun = true;  // a client that reads nothing is let go rather than buffered for
            s->pending.clear();
        }
        // A stream that is not suspended needs no wake-up: readStream finds the event in pending
        // the next time the daemon asks.
        if (s->suspended) {
            s->suspended = false;
            s->hangup->setEnabled(false);
            resume(s->connection);
        }
    }
}

// Stops taking connections, ends the event streams and calls done once the open requests are over
// or 500 ms have passed. With none open, done is called before finish returns. A change still
// waiting is not resumed here; its result does that.
void HttpServer::finish(std::function<void()> done)
{
    finished_ = std::move(done);
    finishing_ = true;
    if (daemon_) {
        // The daemon stops accepting but goes on serving its open connections. It hands back the
        // listening socket, which is then this method's to close.
        const int listening = MHD_quiesce_daemon(daemon_);
        if (listening >= 0)
            ::close(listening);
    }
    for (Stream* s : streams_) {
        s->ended = true;
        if (s->suspended) {
            s->suspended = false;
            s->hangup->setEnabled(false);
            resume(s->connection);
        }
    }
    finishCap_.start();
    checkFinished();
}

void HttpServer::checkFinished()
{
    // finished_ is empty once it has been called, also by finishCap_, so the later runs stop here.
    if (!finishing_ || !finished_)
        return;
    // Event streams count as answering until their connection ends, which they do next.
    if (answering_ > 0)
        return;
    finishCap_.stop();
    std::exchange(finished_, nullptr)();
}
