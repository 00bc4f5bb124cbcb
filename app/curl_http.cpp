/*
 * Carries HTTP requests to one base address over a libcurl handle that is kept from one request to
 * the next. The plain exchange and the stream both end in perform, which sets the handle's options
 * anew, runs the transfer and turns its outcome into a reply or a kind of failure. While it runs,
 * libcurl calls back to hand over body bytes, to ask whether to stop, and to report sockets opened
 * and closed. An interrupt from another thread works through state shared with those callbacks: a
 * stop flag and, under a mutex, the current socket.
 */
#include "app/curl_http.h"

#include "app/curl_library.h"

#include <sys/socket.h>
#include <unistd.h>

namespace {

// An answer of the register's API is a few hundred bytes; far more is not one.
constexpr std::size_t kLongestAnswer = 64 * 1024;

Unexpected<HttpFailure> failed(HttpFailure::Kind kind, std::string why)
{
    return {HttpFailure{kind, std::move(why), 0}};
}

// A write error counts as NotHttp because perform deals with a reader's own stop first, which
// leaves collect's length limit as its cause. Failures to resolve or connect fall to the default.
HttpFailure::Kind kindOf(CURLcode code)
{
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return HttpFailure::Kind::TimedOut;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE: return HttpFailure::Kind::HungUp;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_WRITE_ERROR: return HttpFailure::Kind::NotHttp;
    default: return HttpFailure::Kind::Unreachable;
    }
}

// Where libcurl's callbacks find what the exchange under way collects.
struct Collected {
    const CurlLibrary* curl;
    CURL* handle;
    HttpReply* reply;
    const HttpTransport::Data* data;  // a stream's reader, for a 200's body
    bool ended = false;               // the reader said enough
};

// Returning fewer bytes than were given makes libcurl end the transfer with CURLE_WRITE_ERROR.
// Only a 200's bytes go to a stream's reader; another status has its body gathered in the reply,
// so the caller can read what the service said.
std::size_t collect(char* bytes, std::size_t size, std::size_t count, void* to)
{
    auto& c = *static_cast<Collected*>(to);
    const std::size_t n = size * count;
    if (c.data) {
        long status = 0;
        c.curl->easyGetinfo(c.handle, CURLINFO_RESPONSE_CODE, &status);
        if (status == 200) {
            if (!(*c.data)(std::string_view(bytes, n))) {
                c.ended = true;
                return 0;
            }
            return n;
        }
    }
    // The limit is on the sum: with 65000 bytes held, 536 more are taken and 537 end the transfer.
    if (c.reply->body.size() + n > kLongestAnswer)
        return 0;  // ends the transfer as a write error
    c.reply->body.append(bytes, n);
    return n;
}

// A nonzero return makes libcurl abort, which also covers waits where there is no socket to shut
// down yet.
int progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<std::atomic<bool>*>(self)->load() ? 1 : 0;
}

}  // namespace

Expected<std::unique_ptr<CurlHttp>> CurlHttp::open(std::string base, std::string token)
{
    const Expected<const CurlLibrary*> curl = CurlLibrary::get();
    if (!curl)
        return unexpected(curl.error());
    void* handle = (*curl)->easyInit();
    if (!handle)
        return unexpected("libcurl has no handle to give");
    return std::unique_ptr<CurlHttp>(new CurlHttp(**curl, handle, std::move(base), std::move(token)));
}

CurlHttp::CurlHttp(const CurlLibrary& curl, void* handle, std::string base, std::string token)
    : curl_(curl), handle_(handle), base_(std::move(base)), token_(std::move(token))
{
}

CurlHttp::~CurlHttp()
{
    // Cleanup may close a kept connection through closed, which uses the mutex and fd_, so it has
    // to run while the members still exist.
    curl_.easyCleanup(handle_);
}

void CurlHttp::interrupt()
{
    // Set before the lock is taken: whichever of this and opened gets the mutex second sees what
    // the other wrote, so a socket made at that moment is still shut down.
    stopped_ = true;
    const std::lock_guard<std::mutex> lock(fdMutex_);
    if (fd_ >= 0)
        ::shutdown(fd_, SHUT_RDWR);
}

// The connection's socket as libcurl makes it, so that interrupt can end a wait on it.
int CurlHttp::opened(void* self, int fd, int)
{
    auto* http = static_cast<CurlHttp*>(self);
    const std::lock_guard<std::mutex> lock(http->fdMutex_);
    http->fd_ = fd;
    if (http->stopped_)
        ::shutdown(fd, SHUT_RDWR);
    return CURL_SOCKOPT_OK;
}

// libcurl closes its sockets through this, so that a closed one is never shut down later
// under a number the system has given to another file.
int CurlHttp::closed(void* self, int fd)
{
    auto* http = static_cast<CurlHttp*>(self);
    const std::lock_guard<std::mutex> lock(http->fdMutex_);
    // A later socket may have replaced this one in fd_, and that one must stay within interrupt's
    // reach.
    if (http->fd_ == fd)
        http->fd_ = -1;
    return ::close(fd);
}

Expected<HttpReply, HttpFailure> CurlHttp::exchange(const char* method, const std::string& target,
                                                    const std::string& body, Clock::time_point deadline)
{
    return perform(method, target, body, nullptr, deadline, {});
}

Expected<HttpReply, HttpFailure> CurlHttp::stream(const std::string& target, const Data& data,
                                                  Clock::time_point deadline, std::chrono::milliseconds idle)
{
    return perform("GET", target, {}, &data, deadline, idle);
}

Expected<HttpReply, HttpFailure> CurlHttp::perform(const char* method, const std::string& target,
                                                   const std::string& body, const Data* data,
                                                   Clock::time_point deadline, std::chrono::milliseconds idle)
{
    if (stopped_)
        return failed(HttpFailure::Kind::Stopped, "stopped");
    CURL* h = handle_;
    const std::string url = base_ + target;
    // Rounded up and kept at 1 or more, since libcurl reads a timeout of 0 as no limit of its own:
    // 0.3 ms left gives 1, and so does a deadline already past.
    const long limit = std::max<long>(
        1, static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count()));
    curl_.easySetopt(h, CURLOPT_URL, url.c_str());
    curl_.easySetopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for timeouts, which is unsafe with several threads.
    curl_.easySetopt(h, CURLOPT_NOSIGNAL, 1L);
    // A stream has no end to wait for: a link that stays silent past the keep-alives is dead.
    curl_.easySetopt(h, CURLOPT_TIMEOUT_MS, data ? 0L : limit);
    curl_.easySetopt(h, CURLOPT_LOW_SPEED_LIMIT, data ? 1L : 0L);
    // Whole seconds, at least 1 because 0 turns the check off: an idle of 2500 ms gives 2, and 400
    // ms gives 1.
    curl_.easySetopt(h, CURLOPT_LOW_SPEED_TIME,
                     data ? static_cast<long>(std::max<long long>(1, idle.count() / 1000)) : 0L);
    curl_.easySetopt(h, CURLOPT_CONNECTTIMEOUT_MS, limit);
    const bool sending = !body.empty();
    // The body decides the verb: without one the request is a GET, and method counts only with
    // one. Both options are set either way, as the handle remembers the last request's.
    curl_.easySetopt(h, CURLOPT_HTTPGET, sending ? 0L : 1L);
    curl_.easySetopt(h, CURLOPT_CUSTOMREQUEST, sending ? method : nullptr);
    if (sending) {
        // libcurl keeps the pointer without copying, so body must live until easyPerform returns.
        curl_.easySetopt(h, CURLOPT_POSTFIELDS, body.c_str());
        curl_.easySetopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_slist* headers = curl_.slistAppend(nullptr, "Content-Type: application/json");
    // A name with no value removes the header, so libcurl doesn't hold back a larger body waiting
    // for "100 Continue".
    headers = curl_.slistAppend(headers, "Expect:");
    const std::string bearer = "Authorization: Bearer " + token_;
    if (!token_.empty())
        headers = curl_.slistAppend(headers, bearer.c_str());
    curl_.easySetopt(h, CURLOPT_HTTPHEADER, headers);
    HttpReply reply;
    Collected collected{&curl_, h, &reply, data};
    char detail[CURL_ERROR_SIZE] = "";
    curl_.easySetopt(h, CURLOPT_ERRORBUFFER, detail);
    curl_.easySetopt(h, CURLOPT_WRITEFUNCTION, &collect);
    curl_.easySetopt(h, CURLOPT_WRITEDATA, &collected);
    // libcurl calls these by its own types.
    const curl_sockopt_callback opened = [](void* self, curl_socket_t fd, curlsocktype purpose) {
        return CurlHttp::opened(self, fd, static_cast<int>(purpose));
    };
    const curl_closesocket_callback closed = [](void* self, curl_socket_t fd) {
        return CurlHttp::closed(self, fd);
    };
    curl_.easySetopt(h, CURLOPT_SOCKOPTFUNCTION, opened);
    curl_.easySetopt(h, CURLOPT_SOCKOPTDATA, this);
    curl_.easySetopt(h, CURLOPT_CLOSESOCKETFUNCTION, closed);
    curl_.easySetopt(h, CURLOPT_CLOSESOCKETDATA, this);
    // Without this libcurl never calls progress.
    curl_.easySetopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_.easySetopt(h, CURLOPT_XFERINFOFUNCTION, &progress);
    curl_.easySetopt(h, CURLOPT_XFERINFODATA, &stopped_);
    const CURLcode done = curl_.easyPerform(h);
    // The list and the error buffer end with this call, so the handle must let go of them first.
    curl_.easySetopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_.easySetopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_.slistFreeAll(headers);
    // Asked before the result code, since a socket shut down by interrupt would otherwise pass for
    // the service hanging up.
    if (stopped_)
        return failed(HttpFailure::Kind::Stopped, "stopped");
    curl_.easyGetinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
    if (collected.ended)  // a stream its reader ended
        return HttpReply{200, {}};
    if (done == CURLE_OK)  // a whole answer, or a stream the service ended
        return reply;
    if (data && done == CURLE_OPERATION_TIMEDOUT)
        return failed(HttpFailure::Kind::TimedOut,
                      "nothing came for " + std::to_string(idle.count() / 1000) + " s");
    return failed(kindOf(done), *detail ? detail : curl_.easyStrerror(done));
}
