#include "service/http/http_events.h"

#include "service/http/http_daemon.h"
#include "service/http/http_headers.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <microhttpd.h>
#include <QSocketNotifier>
#include <QTimer>
#include <string>
#include <sys/socket.h>

namespace {

constexpr std::size_t kMaxBacklog = 256 * 1024;  // events a client has not read yet

// A client that lost its stream comes back after two seconds, as the page's own reader does.
constexpr const char* kRetry = "retry: 2000\n\n";
constexpr const char* kKeepAlive = ": keep-alive\n\n";

std::string eventOf(const RegisterState& state)
{
    return "id: " + std::to_string(state.seq) + "\nevent: state\ndata: " + stateJson(state).toStdString() +
           "\n\n";
}

}  // namespace

struct EventStreams::Stream {
    EventStreams* owner = nullptr;
    MHD_Connection* connection = nullptr;
    std::string pending;  // events not yet handed to the connection
    bool suspended = false;
    bool ended = false;                       // the client went away, or the server is finishing
    bool overrun = false;                     // the client stopped reading
    std::unique_ptr<QSocketNotifier> hangup;  // watches a suspended stream's client
    QTimer quiet;                             // nothing sent for the keep-alive's time
};

struct EventStreams::Glue {
    static ssize_t read(void* cls, std::uint64_t, char* buffer, size_t max)
    {
        auto* stream = static_cast<Stream*>(cls);
        if (stream->overrun)
            return MHD_CONTENT_READER_END_WITH_ERROR;
        if (!stream->pending.empty()) {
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
        stream->owner->daemon_.suspend(stream->connection);
        stream->hangup->setEnabled(true);
        return 0;
    }

    static void ended(void* cls)
    {
        auto* stream = static_cast<Stream*>(cls);
        std::erase(stream->owner->streams_, stream);
        delete stream;
    }

    // The client's socket is readable while its stream is suspended: more bytes are not a
    // hang-up, an end or an error is.
    static void hangup(Stream* stream, int fd)
    {
        char byte;
        const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        stream->hangup->setEnabled(false);
        if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR)))
            return;
        stream->ended = true;
        if (stream->suspended) {
            stream->suspended = false;
            stream->owner->daemon_.resume(stream->connection);
        }
    }
};

EventStreams::EventStreams(HttpDaemon& daemon, std::chrono::milliseconds keepAlive)
    : daemon_(daemon), keepAlive_(keepAlive)
{
}

// The daemon stops before this goes, ending each stream it still held through Glue::ended.
EventStreams::~EventStreams() = default;

int EventStreams::open(MHD_Connection* connection, const RegisterState& now)
{
    auto* stream = new Stream;
    stream->owner = this;
    stream->connection = connection;
    const int fd = HttpDaemon::socketOf(connection);
    stream->hangup = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    stream->hangup->setEnabled(false);
    connect(stream->hangup.get(), &QSocketNotifier::activated, this,
            [stream, fd] { Glue::hangup(stream, fd); });
    stream->quiet.setSingleShot(true);
    stream->quiet.setInterval(keepAlive_);
    connect(&stream->quiet, &QTimer::timeout, this, [this, stream] { send(*stream, kKeepAlive); });
    streams_.push_back(stream);
    send(*stream, kRetry + eventOf(now));
    MHD_Response* response =
        MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 1024, &Glue::read, stream, &Glue::ended);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/event-stream");
    HttpHeaders::addSafety(response, HttpHeaders::Kind::Api);
    const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return queued;
}

void EventStreams::wake(Stream& s)
{
    if (!s.suspended)
        return;
    s.suspended = false;
    s.hangup->setEnabled(false);
    daemon_.resume(s.connection);
}

void EventStreams::send(Stream& s, const std::string& text)
{
    if (s.ended || s.overrun)
        return;
    s.pending += text;
    if (s.pending.size() > kMaxBacklog) {
        s.overrun = true;  // a client that reads nothing is let go rather than buffered for
        s.pending.clear();
    }
    s.quiet.start();
    wake(s);
}

void EventStreams::publish(const RegisterState& state)
{
    if (streams_.empty())
        return;  // a latch's event is built for those who listen: nobody pays for it otherwise
    const std::string event = eventOf(state);
    for (Stream* s : streams_)
        send(*s, event);
}

void EventStreams::endAll(bool wakeThem)
{
    for (Stream* s : streams_) {
        s->ended = true;
        s->quiet.stop();
        if (wakeThem)
            wake(*s);
    }
}
