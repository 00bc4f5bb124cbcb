/*
 * Speaks HTTP/1.1 over a Unix stream socket, with one connection kept between exchanges.
 * connectOnce reuses or opens the connection, write sends the request, readHead parses the
 * answer's head and readBody hands the body on in parts. The last two take their bytes from in_,
 * which fill tops up, so bytes received beyond what one step needs wait there for the next.
 * exchange and stream share fd_ and in_ and must not overlap; interrupt alone is made for another
 * thread, with fdMutex_ guarding the descriptor against being closed under it.
 */
#include "app/local_http.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// An answer's head is a few hundred bytes; far more is not the register's API.
constexpr std::size_t kLongestHead = 16 * 1024;

// The result converts to an Expected of whatever value type, so errors are passed through here
// when they move from one Expected to another.
Unexpected<HttpFailure> failed(HttpFailure::Kind kind, std::string why, int err = 0)
{
    return {HttpFailure{kind, std::move(why), err}};
}

// Rounds up: with 0.2 ms left it gives 1, where 0 would make poll give up before the deadline. A
// past deadline gives 0, and the cap keeps the count within an int.
int msLeft(HttpTransport::Clock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - HttpTransport::Clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1'000'000'000));
}

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    // The casts matter: tolower is undefined for a negative char, which bytes above 127 can be.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool containsIgnoringCase(std::string_view text, std::string_view word)
{
    // The sum on the left avoids subtracting sizes, which would wrap for a word longer than the
    // text. The word is found anywhere, so "chunked" matches in "gzip, chunked".
    for (std::size_t i = 0; i + word.size() <= text.size(); ++i)
        if (equalsIgnoringCase(text.substr(i, word.size()), word))
            return true;
    return false;
}

std::string_view trimmed(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// A decimal or hex count with nothing else in it, within limit.
std::optional<std::size_t> count(std::string_view text, int base, std::size_t limit)
{
    // Sixteen hex digits fill 64 bits exactly, so with a size_t of that width n cannot wrap before
    // it is compared with the limit.
    if (text.empty() || text.size() > 16)
        return std::nullopt;
    std::size_t n = 0;
    for (const char c : text) {
        // A sign, a space or a letter outside the base gives -1 and refuses the whole text. In
        // base 16, "1A" goes from 1 to 1 * 16 + 10 = 26.
        const int digit = c >= '0' && c <= '9'                 ? c - '0'
                          : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : base == 16 && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                               : -1;
        if (digit < 0)
            return std::nullopt;
        n = n * static_cast<std::size_t>(base) + static_cast<std::size_t>(digit);
    }
    if (n > limit)
        return std::nullopt;
    return n;
}

}  // namespace

// Nothing is opened here; the first exchange or stream connects.
LocalHttp::LocalHttp(std::filesystem::path socket, PeerCheck check)
    : socket_(std::move(socket)), check_(std::move(check))
{
}

LocalHttp::~LocalHttp()
{
    drop();
}

void LocalHttp::interrupt()
{
    // The flag is set before the lock is taken. connectOnce stores its descriptor under the same
    // lock and then looks at the flag, so either this call finds the descriptor or connectOnce
    // sees the stop. The socket is shut down, not closed: that wakes a poll in the other thread
    // and leaves the descriptor for that thread to close.
    stopped_ = true;
    const std::lock_guard<std::mutex> lock(fdMutex_);
    if (fd_ >= 0)
        ::shutdown(fd_, SHUT_RDWR);
}

void LocalHttp::drop()
{
    // Under the lock, so that interrupt cannot shut down a number already closed and perhaps given
    // to another file. The buffer goes too, as its bytes belong to the old connection. Calling
    // this with nothing open does no harm.
    const std::lock_guard<std::mutex> lock(fdMutex_);
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    in_.clear();
}

// The kept connection (true), unless the service closed it meanwhile (its idle time, a
// restart): then a new one, whose server is checked before anything is sent.
Expected<bool, HttpFailure> LocalHttp::connectOnce(Clock::time_point deadline)
{
    if (stopped_)
        return failed(HttpFailure::Kind::Stopped, "stopped");
    if (fd_ >= 0) {
        // An idle connection has nothing to report, so a poll without waiting returns 0. POLLRDHUP
        // makes the far end's close count as an event.
        pollfd p{fd_, POLLIN | POLLRDHUP, 0};
        if (::poll(&p, 1, 0) == 0)
            return true;
        drop();  // closed, or saying something unasked: not a connection to send on
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The copy below takes the terminating zero along, so a path as long as sun_path itself is
    // already too long.
    if (socket_.native().size() >= sizeof address.sun_path)
        return failed(HttpFailure::Kind::Unreachable, "the path is too long for a socket", ENAMETOOLONG);
    std::memcpy(address.sun_path, socket_.c_str(), socket_.native().size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return failed(HttpFailure::Kind::Unreachable, std::strerror(errno), errno);
    // A connect waits while the service's backlog is full: no longer than the request may.
    const int ms = msLeft(deadline);
    timeval limit{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // Kept at once, since close may change errno.
        const int err = errno;
        ::close(fd);
        // A Unix socket's connect reports EAGAIN when its send timeout runs out, which is a matter
        // of time and not of a missing service.
        if (err == EAGAIN || err == EINPROGRESS)
            return failed(HttpFailure::Kind::TimedOut, "the connection was not taken in time", err);
        return failed(HttpFailure::Kind::Unreachable, std::strerror(err), err);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // The check runs while the descriptor is still local: a refused server is never stored in fd_,
    // so no request can go to it. Without a check, whichever server answers is taken.
    if (check_)
        if (const Expected<void> trusted = check_(fd); !trusted) {
            ::close(fd);
            return failed(HttpFailure::Kind::Impostor, trusted.error());
        }
    // An interrupt during the connect found no descriptor to shut down, so the flag is looked at
    // again once fd_ is set. The shutdown then makes the caller's write fail, and the caller
    // reports Stopped.
    const std::lock_guard<std::mutex> lock(fdMutex_);
    fd_ = fd;
    in_.clear();
    if (stopped_)
        ::shutdown(fd_, SHUT_RDWR);
    return false;
}

// Sends the whole request or fails. The socket does not block, so a full buffer shows as EAGAIN
// and is waited out with poll, up to the deadline.
Expected<void, HttpFailure> LocalHttp::write(const std::string& request, Clock::time_point deadline)
{
    for (std::size_t sent = 0; sent < request.size();) {
        // send may take only a part, and the next round goes on from there. MSG_NOSIGNAL turns a
        // closed far end into an error here, where SIGPIPE would by default end the process.
        const ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd p{fd_, POLLOUT, 0};
            if (::poll(&p, 1, msLeft(deadline)) == 0)
                return failed(HttpFailure::Kind::TimedOut, "the request was not taken in time");
            // Also reached when a signal cut the poll short; send then finds out how things stand.
            continue;
        }
        return failed(HttpFailure::Kind::HungUp, std::strerror(errno), errno);
    }
    return {};
}

// Waits first: more is called for when what has come is not enough, so it is rarely there yet.
Expected<bool, HttpFailure> LocalHttp::fill(Clock::time_point deadline)
{
    char buffer[4096];
    for (;;) {
        // The time left is worked out anew each round, so signals do not stretch the wait. With
        // the deadline past, the poll still sees bytes that have already come.
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, msLeft(deadline));
        if (ready == 0)
            return failed(HttpFailure::Kind::TimedOut, "no answer in time");
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return failed(HttpFailure::Kind::HungUp, std::strerror(errno), errno);
        }
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n > 0) {
            in_.append(buffer, static_cast<std::size_t>(n));
            return true;
        }
        // An orderly end is false and not a failure, because a body without a length ends this
        // way. The callers that need more turn it into HungUp. A shutdown by interrupt can look
        // the same from here.
        if (n == 0)
            return false;
        if (errno != EINTR && errno != EAGAIN)
            return failed(HttpFailure::Kind::HungUp, std::strerror(errno), errno);
    }
}

// Returns the first head that is not an interim one and leaves in in_ whatever came after it,
// often the start of the body.
Expected<LocalHttp::Head, HttpFailure> LocalHttp::readHead(Clock::time_point deadline)
{
    for (;;) {
        std::size_t end;
        // The test compares only as many bytes as have come: an empty buffer or "HT" may still
        // become "HTTP/1." and waits for more, while "SSH" is refused at once.
        while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
            // Said as soon as its first bytes show it, whatever follows or does not.
            if (std::string_view("HTTP/1.").substr(0, std::min<std::size_t>(in_.size(), 7)) !=
                std::string_view(in_).substr(0, 7))
                return failed(HttpFailure::Kind::NotHttp, "not an HTTP answer");
            if (in_.size() > kLongestHead)
                return failed(HttpFailure::Kind::NotHttp, "an answer's head far too long");
            const Expected<bool, HttpFailure> more = fill(deadline);
            if (!more)
                return failed(more.error().kind, more.error().why, more.error().err);
            if (!*more)
                return failed(HttpFailure::Kind::HungUp, in_.empty() ? "no answer" : "half an answer's head");
        }
        // The views below point into in_, so they hold only until the erase at the end of the
        // round; parsed keeps plain numbers and flags.
        const std::string_view head(in_.data(), end);
        const std::size_t lineEnd = head.find("\r\n");
        const std::string_view statusLine = head.substr(0, lineEnd);
        // In "HTTP/1.1 200 OK" the minor version is at 7, a space at 8 and the status at 9 to 11,
        // so 12 characters are the least that will do.
        if (statusLine.size() < 12 || statusLine.substr(0, 7) != "HTTP/1." || statusLine[8] != ' ')
            return failed(HttpFailure::Kind::NotHttp, "not an HTTP answer");
        const std::optional<std::size_t> status = count(statusLine.substr(9, 3), 10, 999);
        if (!status || (statusLine.size() > 12 && statusLine[12] != ' '))
            return failed(HttpFailure::Kind::NotHttp, "not an HTTP status");
        Head parsed;
        parsed.status = static_cast<long>(*status);
        // HTTP/1.0 closes after its answer unless a Connection header says keep-alive; later minor
        // versions stay open unless it says close.
        parsed.close = statusLine[7] == '0';
        // at stands on the line break before each header. After "HTTP/1.1 200 OK" it is 15, and
        // the first header starts at 17. The head was cut before its empty line, so the last
        // header finds no further break and at becomes npos, which ends the loop; so does a head
        // with no headers.
        for (std::size_t at = lineEnd; at != std::string_view::npos && at < head.size();) {
            const std::size_t next = head.find("\r\n", at + 2);
            const std::string_view line =
                head.substr(at + 2, next == std::string_view::npos ? head.npos : next - at - 2);
            at = next;
            const std::size_t colon = line.find(':');
            if (colon == std::string_view::npos)
                return failed(HttpFailure::Kind::NotHttp, "a header line without a name");
            const std::string_view name = line.substr(0, colon), value = trimmed(line.substr(colon + 1));
            if (equalsIgnoringCase(name, "Content-Length")) {
                parsed.length = count(value, 10, std::numeric_limits<std::size_t>::max() / 16);
                if (!parsed.length)
                    return failed(HttpFailure::Kind::NotHttp, "a bad Content-Length");
            } else if (equalsIgnoringCase(name, "Transfer-Encoding"))
                parsed.chunked = containsIgnoringCase(value, "chunked");
            else if (equalsIgnoringCase(name, "Connection"))
                parsed.close = containsIgnoringCase(value, "close") ||
                               (parsed.close && !containsIgnoringCase(value, "keep-alive"));
        }
        // Takes the empty line's four bytes along, so in_ now starts with the body or, after an
        // interim answer, with the next head.
        in_.erase(0, end + 4);
        if (parsed.status >= 100 && parsed.status < 200)
            continue;  // an interim answer; the real one follows
        return parsed;
    }
}

// Hands the body to data in one of three ways: by chunks, by Content-Length, or up to the end of
// the connection. Chunks come first, so a length given beside them is ignored. When data returns
// false the result is Stopped, which the callers must tell from an interrupt by stopped_.
Expected<void, HttpFailure> LocalHttp::readBody(const Head& head, const Data& data,
                                                Clock::time_point deadline, std::chrono::milliseconds idle)
{
    const auto more = [&]() -> Expected<bool, HttpFailure> {
        // With an idle time each wait gets a fresh limit, so a stream may last for as long as
        // bytes keep coming; the deadline then has no say. With zero, one deadline covers the
        // whole body.
        return fill(idle.count() > 0 ? Clock::now() + idle : deadline);
    };
    const auto hungUp = [] { return failed(HttpFailure::Kind::HungUp, "the answer stopped half way"); };
    if (head.chunked) {
        for (;;) {
            std::size_t lineEnd;
            while ((lineEnd = in_.find("\r\n")) == std::string::npos) {
                if (in_.size() > 1024)
                    return failed(HttpFailure::Kind::NotHttp, "a chunk's size line far too long");
                const auto got = more();
                if (!got)
                    return failed(got.error().kind, got.error().why, got.error().err);
                if (!*got)
                    return hungUp();
            }
            // What follows a semicolon is an extension and is dropped: "1a;x=y" is a chunk of 26
            // bytes. The limit of 16 MiB matters because a chunk is gathered whole in in_ before
            // it is handed on.
            std::string_view sizeText(in_.data(), lineEnd);
            sizeText = trimmed(sizeText.substr(0, sizeText.find(';')));
            const std::optional<std::size_t> size = count(sizeText, 16, 1u << 24);
            if (!size)
                return failed(HttpFailure::Kind::NotHttp, "a bad chunk size");
            if (*size == 0) {
                // The last chunk; its trailers, if any, end with an empty line.
                in_.erase(0, lineEnd + 2);
                std::size_t end;
                // A break at 0 is the empty line that ends the body. One further on ends a
                // trailer, which is thrown away; none at all calls for more bytes.
                while ((end = in_.find("\r\n")) != 0) {
                    if (end != std::string::npos) {
                        in_.erase(0, end + 2);
                        continue;
                    }
                    const auto got = more();
                    if (!got || !*got)
                        return got ? hungUp() : failed(got.error().kind, got.error().why, got.error().err);
                }
                in_.erase(0, 2);
                return {};
            }
            // Counts the size line, its break, the data and the closing break. For
            // "5\r\nhello\r\n" that is 1 + 2 + 5 + 2 = 10 bytes, with the data at 3 and its
            // closing break at 8.
            while (in_.size() < lineEnd + 2 + *size + 2) {
                const auto got = more();
                if (!got)
                    return failed(got.error().kind, got.error().why, got.error().err);
                if (!*got)
                    return hungUp();
            }
            if (in_.compare(lineEnd + 2 + *size, 2, "\r\n") != 0)
                return failed(HttpFailure::Kind::NotHttp, "a chunk without its end");
            // The view points into in_, so data must be done with it before the erase. The chunk
            // is taken out even when data wants no more.
            const bool goOn = data(std::string_view(in_).substr(lineEnd + 2, *size));
            in_.erase(0, lineEnd + 2 + *size + 2);
            if (!goOn)
                return failed(HttpFailure::Kind::Stopped, "ended by its reader");
        }
    }
    if (head.length) {
        // Parts are handed on as they come, without gathering the body. Of a length of 10 with 4
        // bytes at hand, data gets 4 and later at most 6. Bytes beyond the length stay in in_, and
        // a length of 0 returns without calling data.
        std::size_t left = *head.length;
        while (left > 0) {
            if (in_.empty()) {
                const auto got = more();
                if (!got)
                    return failed(got.error().kind, got.error().why, got.error().err);
                if (!*got)
                    return hungUp();
            }
            const std::size_t n = std::min(left, in_.size());
            const bool goOn = data(std::string_view(in_).substr(0, n));
            in_.erase(0, n);
            left -= n;
            if (!goOn)
                return failed(HttpFailure::Kind::Stopped, "ended by its reader");
        }
        return {};
    }
    // Neither: the body runs to the end of the connection.
    for (;;) {
        // First come the bytes that arrived together with the head, before any waiting.
        if (!in_.empty()) {
            const bool goOn = data(in_);
            in_.clear();
            if (!goOn)
                return failed(HttpFailure::Kind::Stopped, "ended by its reader");
        }
        const auto got = more();
        if (!got)
            return failed(got.error().kind, got.error().why, got.error().err);
        // The one place where the far end's close is the proper end of the body.
        if (!*got)
            return {};
    }
}

// A failure leaves the connection in no state to go on with: it is closed, and a stop said
// as a stop whatever it looked like.
Unexpected<HttpFailure> LocalHttp::lost(const HttpFailure& failure)
{
    drop();
    // An interrupt shuts the socket down, which the reads and writes report as HungUp; the flag
    // tells the two apart.
    if (stopped_)
        return failed(HttpFailure::Kind::Stopped, "stopped");
    return failed(failure.kind, failure.why, failure.err);
}

// Sends one request and gathers its answer, leaving the connection open for the next where the
// answer allows it. A failure after connecting goes through lost, except the one that leads to a
// second try.
Expected<HttpReply, HttpFailure> LocalHttp::exchange(const char* method, const std::string& target,
                                                     const std::string& body, Clock::time_point deadline)
{
    std::string request = std::string(method) + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
    if (!body.empty())
        request +=
            "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n" + body;
    std::optional<HttpFailure> first;  // when the request goes again
    for (;;) {
        const Expected<bool, HttpFailure> kept = connectOnce(deadline);
        if (!kept) {
            const HttpFailure& failure =
                first ? *first : kept.error();  // the first says what may have happened
            return failed(failure.kind, failure.why, failure.err);
        }
        // A placeholder, since head needs a value before the write or the read decides it.
        Expected<Head, HttpFailure> head = failed(HttpFailure::Kind::HungUp, "");
        if (const auto written = write(request, deadline); !written)
            head = failed(written.error().kind, written.error().why, written.error().err);
        else
            head = readHead(deadline);
        if (!head) {
            // A kept connection the service closed as the request went out (its idle time
            // ending just then) took none of it: the request goes again, once, on a new one.
            if (!first && *kept && head.error().kind == HttpFailure::Kind::HungUp && in_.empty() &&
                !stopped_) {
                // Set, it bars a third round and holds the error to report if the new connection
                // fails. A timeout, or a hang-up after part of an answer, is not repeated, since
                // the service may have acted on the request. drop leaves nothing to reuse, so
                // connectOnce must open a new connection.
                first = head.error();
                drop();
                continue;
            }
            return lost(head.error());
        }
        HttpReply reply{head->status, {}};
        constexpr std::size_t kLongestAnswer = 64 * 1024;
        const auto collect = [&](std::string_view part) {
            // Tested before appending, so the body never grows beyond 64 KiB.
            if (reply.body.size() + part.size() > kLongestAnswer)
                return false;
            reply.body.append(part);
            return true;
        };
        if (const auto read = readBody(*head, collect, deadline, {}); !read) {
            // readBody says Stopped when collect refuses a part. With no interrupt asked for, that
            // can only mean the size limit.
            if (read.error().kind == HttpFailure::Kind::Stopped && !stopped_)
                return lost({HttpFailure::Kind::NotHttp, "an answer far too long for the register's state"});
            return lost(read.error());
        }
        // The answer is whole by now, so closing loses nothing. A connection that ended without
        // announcing it is found by the poll in connectOnce next time.
        if (head->close)
            drop();
        return reply;
    }
}

// Runs on the kept connection or a new one and, unlike exchange, never sends its request twice. A
// 200's body goes to data alone, and the returned reply then has an empty body.
Expected<HttpReply, HttpFailure> LocalHttp::stream(const std::string& target, const Data& data,
                                                   Clock::time_point deadline, std::chrono::milliseconds idle)
{
    if (const auto connected = connectOnce(deadline); !connected)
        return failed(connected.error().kind, connected.error().why, connected.error().err);
    const std::string request =
        "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nAccept: text/event-stream\r\n\r\n";
    HttpReply reply;
    // Called on the spot, so that each way out of the writing and reading leads to the one drop
    // below.
    const auto streamed = [&]() -> Expected<void, HttpFailure> {
        if (const auto written = write(request, deadline); !written)
            return written;
        const Expected<Head, HttpFailure> head = readHead(deadline);
        if (!head)
            return failed(head.error().kind, head.error().why, head.error().err);
        reply.status = head->status;
        // From here the idle time rules, not the deadline, which covered the request and the head.
        if (reply.status == 200)
            return readBody(*head, data, deadline, idle);
        const auto collect = [&](std::string_view part) {
            reply.body.append(part);
            return reply.body.size() <= 64 * 1024;
        };
        return readBody(*head, collect, deadline, {});
    }();
    // A stream's connection is never kept: it ends with its stream.
    drop();
    // An interrupt outranks the rest, even a stream that had just ended by itself.
    if (stopped_)
        return failed(HttpFailure::Kind::Stopped, "stopped");
    // data returning false is the reader's way to end a stream, so Stopped after a 200 counts as
    // success and the reply is returned. The same kind after another status is a failure.
    if (!streamed && !(streamed.error().kind == HttpFailure::Kind::Stopped && reply.status == 200))
        return failed(streamed.error().kind, streamed.error().why, streamed.error().err);
    return reply;
}
