/*
 * Answers HTTP requests, over TCP or a local socket, with the register's state, the results of
 * changes, an event stream, metrics or the page's files. requestBegins allocates a Request, answer
 * moves it through its phases as head and body arrive, and requestCompleted frees it. begin acts
 * on the Route the head leads to; a change goes on through takeBody to applyChange, which suspends
 * the connection if the service has no result yet. answering_ counts the requests whose head is in
 * and that have not completed, and finish waits for it to reach zero.
 */
#include "service/http/http_server.h"

#include "service/http/change_body.h"
#include "service/http/http_headers.h"
#include "service/http/peer_name.h"
#include "service/http/request_rules.h"
#include "service/http/tcp_listener.h"
#include "service/local_socket.h"

#include <microhttpd.h>
#include <netinet/in.h>
#include <QHostAddress>
#include <QHostInfo>
#include <sys/stat.h>
#include <unistd.h>

struct HttpServer::Request {
    // A plain request goes New, Start, Headers, where Headers means answered. A change goes from
    // Start to Body, Waiting and Ready before Headers. A refusal goes to Headers directly from
    // whichever phase it is found in.
    enum class Phase { New, Start, Headers, Body, Waiting, Ready } phase = Phase::New;
    std::string target;  // as the request line gave it
    HttpHead head;
    std::string peer;
    PeerName by;         // who asks for a change, as the state and the log name it
    bool close = false;  // the connection ends after the answer
    ChangeKind kind = ChangeKind::Put;
    QByteArray body;
    // Set only between suspend and resume, so the result's callback knows whether there is a
    // connection to wake.
    bool suspended = false;
    // Filled just before the phase becomes Ready, and read only in that phase.
    std::optional<RegisterService::Result> result;
};

HttpServer::HttpServer(RegisterService& service, Options options, QObject* parent)
    : QObject(parent), service_(service), options_(std::move(options)),
      deadlines_({options_.headerTime, options_.requestTime, options_.idleTime,
                  HttpDaemon::kMaxConnections - HttpDaemon::kPerAddress,
                  options_.localSocket.empty() ? HttpDaemon::kPerAddress : 0}),
      daemon_(*this), events_(daemon_, options_.keepAlive)
{
    // An empty log becomes one that does nothing, so the calls further down need no check.
    if (!options_.log)
        options_.log = [](const std::string&) {};
    // The port stays 0 until listen knows the real one.
    site_ = {0, QHostInfo::localHostName().toStdString(), options_.allowedHosts, options_.token};
    site_.metrics = options_.metrics != nullptr;
    finishCap_.setSingleShot(true);
    finishCap_.setInterval(500);
    connect(&finishCap_, &QTimer::timeout, this, [this] {
        // When the time is up, the callback runs even though answers are still outstanding.
        // finished_ is emptied first, so it cannot run a second time from checkFinished.
        if (finished_)
            std::exchange(finished_, nullptr)();
    });
    // requestCompleted lowers answering_ without checking for the end itself; this signal is what
    // brings the check.
    connect(&daemon_, &HttpDaemon::ran, this, &HttpServer::checkFinished);
    connect(&service_, &RegisterService::stateChanged, &events_, &EventStreams::publish);
}

HttpServer::~HttpServer()
{
    events_.endAll(false);
    // Stopped here in the body, while the members its callbacks use still exist.
    daemon_.stop();
    // Only the socket made here: a later service's own may stand at the path by now.
    struct stat st {};
    if (socketFile_ && ::lstat(options_.localSocket.c_str(), &st) == 0 && st.st_ino == socketFile_)
        ::unlink(options_.localSocket.c_str());
}

Expected<void> HttpServer::listen()
{
    HttpDaemon::Settings settings{options_.address, options_.port, options_.idleTime, options_.verbose};
    if (!options_.localSocket.empty()) {
        std::string note;
        const Expected<int> socket = LocalSocket::listenAt(options_.localSocket, options_.socketGroup, &note);
        if (!socket)
            return unexpected(socket.error());
        if (!note.empty())
            options_.log(note);
        settings.listenSocket = *socket;
        struct stat st {};
        // The inode is what the destructor compares before it removes the path. If stat fails,
        // socketFile_ is not set here.
        if (::stat(options_.localSocket.c_str(), &st) == 0)
            socketFile_ = st.st_ino;
        // Waives the Host, token and Origin rules in HttpRoutes for every request of this server.
        site_.local = true;
    } else {
        const Expected<int> socket = listenOnTcp(options_.address, options_.port);
        if (!socket)
            return unexpected(socket.error());
        settings.listenSocket = *socket;
        settings.tcp = true;
    }
    Expected<void> started = daemon_.start(settings);
    // Where the daemon did not start, the listening socket is closed here.
    if (!started && settings.listenSocket >= 0)
        ::close(settings.listenSocket);
    // The Host rule compares against the port the daemon reports, not the one asked for.
    site_.port = daemon_.port();
    return started;
}

namespace {

// The peer's address as bytes, which every connection from it shares; empty where unknown.
std::string addressOf(MHD_Connection* connection)
{
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (!info || !info->client_addr)
        return {};
    const sockaddr* a = info->client_addr;
    // The port is left out: two connections of one client from ports 50001 and 50002 give the same
    // four bytes. An IPv6 address gives sixteen.
    if (a->sa_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in*>(a)->sin_addr;
        return std::string(reinterpret_cast<const char*>(&in), sizeof in);
    }
    if (a->sa_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr;
        return std::string(reinterpret_cast<const char*>(&in6), sizeof in6);
    }
    return {};
}

}  // namespace

void* HttpServer::connectionOpened(MHD_Connection* connection, int fd)
{
    return deadlines_.opened(fd, site_.local ? std::string() : addressOf(connection));
}

void HttpServer::connectionClosed(void* socketContext)
{
    deadlines_.closed(socketContext);
}

void* HttpServer::requestBegins(MHD_Connection* connection, const char* uri)
{
    deadlines_.requestBegins(HttpDaemon::socketContext(connection));
    auto request = std::make_shared<Request>();
    request->target = uri ? uri : "";
    // The library carries only a void pointer, so the shared_ptr itself goes on the heap.
    // requestCompleted must delete it; applyChange needs the shared ownership to make its
    // weak_ptr.
    return new std::shared_ptr<Request>(std::move(request));
}

void HttpServer::requestCompleted(MHD_Connection* connection, void* context)
{
    if (auto* request = static_cast<std::shared_ptr<Request>*>(context)) {
        // Takes off one exactly where answer added one, as it does on leaving New. A request that
        // ended before its headers were in was never counted.
        answering_ -= (*request)->phase != Request::Phase::New;
        // Drops the owning reference, so a result that comes later finds its weak_ptr expired.
        delete request;
    }
    deadlines_.answered(HttpDaemon::socketContext(connection));
}

// The library refuses a Content-Length it cannot read before any answer call; the answer is
// the API's own, once, rather than the library's page.
std::optional<std::string> HttpServer::answerInstead(MHD_Connection* connection)
{
    const char* length =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    if (!length)
        return std::nullopt;
    // No value here means that the request goes on to answer in the usual way.
    const Expected<void, RequestRules::HttpFault> checked = RequestRules::checkLength(length);
    if (checked)
        return std::nullopt;
    const RequestRules::HttpFault& fault = checked.error();
    std::string peer = "the local socket";
    if (!site_.local)
        if (const MHD_ConnectionInfo* info =
                MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS))
            peer = QHostAddress(info->client_addr).toString().toStdString();
    options_.log("a request from " + peer + ": " + std::to_string(fault.status) + " " + fault.why);
    // This answer does not pass through reply or counted, so it is counted here.
    if (options_.metrics)
        options_.metrics->countAnswer(fault.status);
    return HttpHeaders::wholeAnswer(fault.status, HttpHeaders::errorJson(fault.why));
}

// Called several times for one request; the phase kept in the context says what this call is for.
// MHD_YES without a queued answer asks the library to carry on, MHD_NO makes it drop the
// connection.
int HttpServer::answer(MHD_Connection* connection, const char* url, const char* method, const char* version,
                       const char* upload, std::size_t* uploadSize, void** context)
{
    auto* holder = static_cast<std::shared_ptr<Request>*>(*context);
    if (!holder)
        return MHD_NO;
    Request& r = **holder;
    switch (r.phase) {
    case Request::Phase::New: {
        deadlines_.headersIn(HttpDaemon::socketContext(connection));
        // The target is moved out, so from here on it is found in r.head.target only.
        r.head = HttpHead::read(connection, method, url, version, std::move(r.target));
        if (const MHD_ConnectionInfo* info =
                MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS)) {
            const QHostAddress address(info->client_addr);
            r.peer = site_.local ? "the local socket" : address.toString().toStdString();
            if (site_.local) {
                const MHD_ConnectionInfo* fd =
                    MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
                r.by = localPeer(fd ? fd->connect_fd : -1);
            } else {
                r.by = networkPeer(r.peer, address.isLoopback(), !site_.token.empty());
            }
        }
        r.phase = Request::Phase::Start;
        ++answering_;  // its head is whole: finishing waits for its answer
        // An answer queued before the daemon has taken the whole request ends the
        // connection after it; a request without a body is whole at the next call, so it
        // is answered there and the connection kept alive. One with a body is judged now,
        // before a body that will be refused is read.
        const std::optional<std::string_view> length = r.head.header(MHD_HTTP_HEADER_CONTENT_LENGTH);
        // A GET without a length returns here and reaches begin in the next call, through Start.
        // With "Content-Length: 17", begin runs in this one.
        if ((!length || *length == "0") && !r.head.header(MHD_HTTP_HEADER_TRANSFER_ENCODING))
            return MHD_YES;
        return begin(connection, r);
    }
    case Request::Phase::Start: return begin(connection, r);
    case Request::Phase::Headers: return MHD_NO;  // answered already
    case Request::Phase::Body: return takeBody(connection, *holder, upload, uploadSize);
    // Nothing to do until the service's callback sets Ready.
    case Request::Phase::Waiting: return MHD_YES;
    case Request::Phase::Ready: return answerResult(connection, r);
    }
    return MHD_NO;
}

int HttpServer::begin(MHD_Connection* connection, Request& r)
{
    // A request that may be read two ways ends its connection: what follows it could be
    // the rest of it as well as a request of its own.
    if (const Expected<void> sound =
            !r.head.controls ? r.head.controls
                             : RequestRules::checkFraming(r.head.target, r.head.nulInTarget, r.head.headers);
        !sound) {
        // Must be set before fail, since reply reads it to add the "Connection: close" header.
        r.close = true;
        const int result = fail(connection, r, MHD_HTTP_BAD_REQUEST, sound.error());
        requestWhole(connection);
        return result;
    }
    // The ReadMetrics branch below uses options_.metrics unchecked. That holds because route
    // returns it only with site_.metrics set, which the constructor derives from the same pointer.
    const HttpRoutes::Route route = HttpRoutes::route(r.head, site_);
    int result = MHD_YES;
    const auto* refused = std::get_if<HttpRoutes::Refuse>(&route);
    // Any route but a refusal counts as proof, a page file that needs no token included.
    if (!refused)
        deadlines_.proven(HttpDaemon::socketContext(connection));
    if (refused)
        result = fail(connection, r, refused->status, refused->why);
    else if (const auto* file = std::get_if<HttpPage::File>(&route))
        result = reply(connection, r, MHD_HTTP_OK, file->body, file->type, HttpHeaders::Kind::Page);
    else if (std::holds_alternative<HttpRoutes::ReadState>(route))
        result = reply(connection, r, MHD_HTTP_OK, stateJson(service_.state()));
    else if (std::holds_alternative<HttpRoutes::OpenEvents>(route))
        result = openStream(connection, r);
    else if (std::holds_alternative<HttpRoutes::ReadMetrics>(route))
        result = reply(connection, r, MHD_HTTP_OK,
                       QByteArray::fromStdString(options_.metrics->render(service_.state())),
                       Metrics::kContentType);
    else {
        // Nothing is queued yet: result stays MHD_YES, and the library goes on to deliver the body
        // to takeBody.
        r.kind = std::get<HttpRoutes::TakeChange>(route).kind;
        r.phase = Request::Phase::Body;
    }
    // Everything but a change is finished with its input here. For a change the deadline goes on
    // until takeBody sees the end of the body.
    if (r.phase != Request::Phase::Body)
        requestWhole(connection);
    return result;
}

int HttpServer::takeBody(MHD_Connection* connection, const std::shared_ptr<Request>& request,
                         const char* upload, std::size_t* uploadSize)
{
    Request& r = *request;
    // A call with no bytes in this phase marks the end of the body.
    if (*uploadSize == 0) {
        requestWhole(connection);
        return applyChange(connection, request);
    }
    // Checked before appending, so r.body never grows past the limit: with 4000 bytes held, 96
    // more are taken and 97 are refused. route judged only the length the head declared.
    if (r.body.size() + static_cast<qsizetype>(*uploadSize) > static_cast<qsizetype>(HttpRoutes::kMaxBody))
        return fail(connection, r, MHD_HTTP_CONTENT_TOO_LARGE, "the body is over 4 KiB");
    // The count is then set to 0 to tell the library that all the bytes were taken; what is left
    // in it would be offered again.
    r.body.append(upload, static_cast<qsizetype>(*uploadSize));
    *uploadSize = 0;
    return MHD_YES;
}

// The whole request has arrived: no deadline while it is answered, however long a latch
// or an event stream takes.
void HttpServer::requestWhole(MHD_Connection* connection)
{
    deadlines_.requestWhole(HttpDaemon::socketContext(connection));
}

int HttpServer::answerResult(MHD_Connection* connection, Request& r)
{
    // Call this only in the Ready phase; before it, r.result is empty.
    const RegisterService::Result& result = *r.result;
    using Refused = RegisterService::Result::Refused;
    // An invalid change is the client's mistake (400), an interlock is a conflict with the present
    // state (409), and any other refusal is a 503.
    if (!result.latched) {
        const Sequencer::Refusal& refused = result.latched.error();
        return fail(connection, r,
                    refused.kind == Refused::Invalid     ? MHD_HTTP_BAD_REQUEST
                    : refused.kind == Refused::Interlock ? MHD_HTTP_CONFLICT
                                                         : MHD_HTTP_SERVICE_UNAVAILABLE,
                    refused.why);
    }
    // Sends the state that came with this result, not service_.state(), which may have moved on
    // since.
    return reply(connection, r, MHD_HTTP_OK, stateJson(result.state));
}

int HttpServer::applyChange(MHD_Connection* connection, const std::shared_ptr<Request>& request)
{
    Request& r = *request;
    Expected<RegisterChange> parsed = parseChange(r.kind, r.body, service_.bits());
    if (!parsed)
        return fail(connection, r, MHD_HTTP_BAD_REQUEST, parsed.error());
    // Set before submit, because the callback may run inside it. Set afterwards, it would
    // overwrite Ready and the request would wait for good.
    r.phase = Request::Phase::Waiting;
    // The callback must not keep the request alive. If the request has completed by the time the
    // result comes, lock gives null and the connection pointer, which may be stale by then, is not
    // touched.
    std::weak_ptr<Request> waiting = request;
    RegisterChange change = std::move(*parsed);
    change.by = r.by.shown;
    change.byLog = r.by.log;
    service_.submit(change, [this, waiting, connection](const RegisterService::Result& result) {
        const std::shared_ptr<Request> r = waiting.lock();
        if (!r)
            return;
        r->result = result;
        r->phase = Request::Phase::Ready;
        // False when the callback runs inside submit: the connection was never suspended, and
        // applyChange answers by itself below.
        if (r->suspended) {
            // With another transfer about to start, the answer goes out in its
            // first byte's wait rather than before it.
            r->suspended = false;
            daemon_.resume(connection,
                           service_.transferFollows() ? HttpDaemon::When::Soon : HttpDaemon::When::Now);
        }
    });
    if (r.phase == Request::Phase::Ready)  // answered at once: offline or stopping
        return answerResult(connection, r);
    // From here the callback has to wake the connection. Once resumed, the library calls answer
    // again, which finds Ready and sends the result.
    r.suspended = true;
    daemon_.suspend(connection);
    return MHD_YES;
}

int HttpServer::reply(MHD_Connection* connection, Request& r, unsigned status, const QByteArray& body,
                      const char* contentType, HttpHeaders::Kind kind)
{
    // The library must copy the bytes, since callers pass temporaries that are gone before the
    // answer is sent.
    MHD_Response* response = MHD_create_response_from_buffer(
        static_cast<size_t>(body.size()), const_cast<char*>(body.constData()), MHD_RESPMEM_MUST_COPY);
    // A null contentType stands for JSON.
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE,
                            contentType ? contentType : HttpHeaders::kJson);
    HttpHeaders::addSafety(response, kind);
    if (status == MHD_HTTP_METHOD_NOT_ALLOWED)
        MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, HttpRoutes::allowedMethods(r.head.path));
    if (status == MHD_HTTP_UNAUTHORIZED)
        MHD_add_response_header(response, MHD_HTTP_HEADER_WWW_AUTHENTICATE, "Bearer");
    if (r.close)
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    // Queueing takes a reference of its own, so the destroy that follows gives up only the one
    // held here.
    const int queued = counted(MHD_queue_response(connection, status, response), status);
    MHD_destroy_response(response);
    r.phase = Request::Phase::Headers;  // anything after this is for a request already answered
    // Answers from 400 up were already logged by fail, with their reason and whether verbose or
    // not.
    if (options_.verbose && status < 400)
        options_.log(printable(r.head.method) + " " + printable(r.head.path) + " from " + r.peer + ": " +
                     std::to_string(status));
    return queued;
}

int HttpServer::fail(MHD_Connection* connection, Request& r, unsigned status, const std::string& why)
{
    options_.log(printable(r.head.method) + " " + printable(r.head.path) + " from " + r.peer + ": " +
                 std::to_string(status) + " " + why);
    return reply(connection, r, status, HttpHeaders::errorJson(why));
}

// Every answer passes here as it is queued: the metrics count what was answered.
int HttpServer::counted(int queued, unsigned status)
{
    // An answer the library would not queue is not counted.
    if (queued == MHD_YES && options_.metrics)
        options_.metrics->countAnswer(status);
    return queued;
}

int HttpServer::openStream(MHD_Connection* connection, Request& r)
{
    // A stream does not go through reply, so it is counted once, at its opening, and the phase is
    // set here. The present state is passed in for the stream to start with.
    const int queued = counted(events_.open(connection, service_.state()), MHD_HTTP_OK);
    r.phase = Request::Phase::Headers;
    if (options_.verbose)
        options_.log(printable(r.head.method) + " " + printable(r.head.path) + " from " + r.peer +
                     ": 200, events follow");
    return queued;
}

// Ends the service gently: no new connections, streams closed, answers under way completed. done
// runs once, when the last request completes or when finishCap_ runs out, whichever is first. With
// nothing under way it runs before finish returns.
void HttpServer::finish(std::function<void()> done)
{
    finished_ = std::move(done);
    finishing_ = true;
    daemon_.stopListening();
    events_.endAll(true);
    // Started before the check, so that checkFinished can stop it again if all is done already.
    finishCap_.start();
    checkFinished();
}

void HttpServer::checkFinished()
{
    // Runs after every round of the daemon, so it must do nothing before finish is called or once
    // done has been handed over.
    if (!finishing_ || !finished_)
        return;
    // Event streams count as answering until their connection ends, which they do next.
    if (answering_ > 0)
        return;
    finishCap_.stop();
    // Emptied before the call, so a check made from within the callback finds nothing left to run.
    std::exchange(finished_, nullptr)();
}
