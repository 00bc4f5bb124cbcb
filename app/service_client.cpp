/*
 * Asks a running service for the register's state or sends it changes, over a local socket or a
 * URL, and turns what comes back into a ServedState or a sentence for the user. open checks the
 * socket or sets up curl and hands the client its transport. A single request then ends in one of
 * two places: failure words a missing answer, stateIn judges a reply by its status and body.
 * follow instead holds a stream open and lets EventText cut it into events until the callback has
 * enough. Each request sets its own deadline, limit_ from the moment it is made.
 */
#include "app/service_client.h"

#include "app/curl_http.h"
#include "app/local_http.h"
#include "app/served_state_json.h"
#include "app/socket_peer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <grp.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::string hex(std::uint64_t value)
{
    // The longest result is "0x", 16 digits and the closing null, 19 bytes. At least two digits
    // are written: 5 gives 0x05, 4660 gives 0x1234.
    char text[24];
    std::snprintf(text, sizeof text, "0x%02llX", static_cast<unsigned long long>(value));
    return text;
}

// Whether the client may use the local socket it is pointed at, else what is wrong with it,
// before any connection.
Expected<void> checkSocket(const std::filesystem::path& path)
{
    // lstat looks at the path itself, so a symbolic link is refused below as not a socket even
    // when it leads to one.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return unexpected("no service answers on " + path.string() + " (" + std::strerror(errno) + ")");
    if (!S_ISSOCK(st.st_mode))
        return unexpected(path.string() + " is not a service's socket: it is not a socket at all");
    // Connecting to a Unix socket takes write permission on it. Only a refusal of permission is
    // reported here; another error is left for the connection to meet.
    if (::access(path.c_str(), W_OK) != 0 && (errno == EACCES || errno == EPERM)) {
        // Put into words at once, since the group lookup below may change errno.
        const std::string why = std::strerror(errno);
        group gr{}, *found = nullptr;
        std::vector<char> buffer(4096);
        // getgrgid_r also returns 0 when there is no such group, and only a null found tells; the
        // number is then shown in place of the name.
        const bool named = ::getgrgid_r(st.st_gid, &gr, buffer.data(), buffer.size(), &found) == 0 && found;
        const std::string name = named ? std::string(found->gr_name) : "gid " + std::to_string(st.st_gid);
        return unexpected("this user may not use the service's socket " + path.string() + " (" + why +
                          "): its group " + name + " may; join it (sudo usermod -aG " + name +
                          " $USER) and log in again");
    }
    return {};
}

// The service's reason in {"error": "..."}, or what stands in for it.
std::string reasonIn(const std::string& body)
{
    const nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
    if (parsed.is_object() && parsed.contains("error") && parsed["error"].is_string())
        return parsed["error"].get<std::string>();
    return "no reason given";
}

// The states of an events stream as its text comes in, in pieces cut anywhere: blocks end at
// an empty line, "data:" lines carry the state, comments and other fields are read past.
class EventText {
public:
    // Each whole event's data of an event named "state" (or unnamed), in order.
    template <class Each> bool take(std::string_view text, Each each)
    {
        // Only whole lines are taken from the front; an unfinished tail waits for the next call.
        // "da" and then "ta: 1\n\n" make one event with the data "1".
        pending_.append(text);
        for (std::size_t end; (end = lineEnd()) != std::string::npos;) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            // Lines may end in \r\n as well; without this the empty line that closes a block would
            // not look empty.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (!line.empty()) {
                field(line);
                continue;
            }
            // An empty line closes the block. One without data, such as a lone comment, is not
            // delivered.
            const bool state = event_.empty() || event_ == "state";
            const bool any = !data_.empty();
            event_.clear();
            std::string data = std::move(data_);
            // A moved-from string has no certain content, so it is cleared before the next block
            // adds to it.
            data_.clear();
            // False ends the reading at once, and lines already received stay in pending_. The
            // fields were reset before the call, so nothing of this event is left in them.
            if (state && any && !each(data))
                return false;
        }
        // No newline is left in pending_ here, so its size is that of one unfinished line, and
        // 262144 bytes is the first size refused.
        return pending_.size() < 256 * 1024;  // a line far longer than any state: not the API
    }

private:
    std::size_t lineEnd() const { return pending_.find('\n'); }
    void field(const std::string& line)
    {
        if (line.front() == ':')
            return;
        // Without a colon, npos makes the whole line the name, and the value is empty.
        const std::size_t colon = line.find(':');
        const std::string name = line.substr(0, colon);
        std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
        // One space belongs to the separator, further ones to the value: "data:  x" keeps " x".
        if (!value.empty() && value.front() == ' ')
            value.erase(0, 1);
        // A later "event" line replaces the earlier one, while "data" lines add up with a newline
        // between them: "{" and "}" become "{\n}".
        if (name == "event")
            event_ = value;
        else if (name == "data")
            data_ += (data_.empty() ? "" : "\n") + value;
    }

    std::string pending_, event_, data_;
};

}  // namespace

Expected<std::unique_ptr<ServiceClient>> ServiceClient::open(ServiceAddress address,
                                                             std::chrono::milliseconds limit)
{
    std::unique_ptr<HttpTransport> http;
    // The socket wins when the address holds both a socket and a URL.
    if (!address.socket.empty()) {
        if (const Expected<void> usable = checkSocket(address.socket); !usable)
            return unexpected("Cannot reach the service: " + usable.error());
        // The check holds its own copies of the path and the device, because address is moved into
        // the client below.
        http = std::make_unique<LocalHttp>(address.socket,
                                           [socket = address.socket, device = address.device](int fd) {
                                               return trustServer(fd, socket, device);
                                           });
    } else {
        Expected<std::unique_ptr<CurlHttp>> curl = CurlHttp::open(address.url, address.token);
        if (!curl)
            return unexpected("Cannot reach the service at " + address.name() + ": " + curl.error());
        http = std::move(*curl);
    }
    return std::unique_ptr<ServiceClient>(new ServiceClient(std::move(address), limit, std::move(http)));
}

ServiceClient::ServiceClient(ServiceAddress address, std::chrono::milliseconds limit,
                             std::unique_ptr<HttpTransport> http)
    : address_(std::move(address)), limit_(limit), http_(std::move(http))
{
}

ServiceClient::~ServiceClient() = default;

void ServiceClient::interrupt()
{
    http_->interrupt();
}

// What a request that got no whole answer says; unknown is what the service may have done
// all the same, for a request that reached it.
std::string ServiceClient::failure(const HttpFailure& failed, const std::string& unknown) const
{
    const std::string name = address_.name();
    // Added where the request may have reached the service. Impostor and Unreachable leave it out.
    const std::string maybe = unknown.empty() ? "" : "; " + unknown;
    switch (failed.kind) {
    case HttpFailure::Kind::TimedOut: {
        char seconds[16];
        // %g drops needless zeros: a limit of 1500 ms reads "1.5 s", one of 2000 ms "2 s".
        std::snprintf(seconds, sizeof seconds, "%g", static_cast<double>(limit_.count()) / 1000.0);
        return "The service at " + name + " did not answer within " + seconds + " s" + maybe;
    }
    case HttpFailure::Kind::HungUp:
        return "The service at " + name + " hung up before its answer was complete (" + failed.why + ")" +
               maybe;
    case HttpFailure::Kind::NotHttp:
        return "The service at " + name + " answered something that is not the register's API (" +
               failed.why + ")" + maybe;
    case HttpFailure::Kind::Impostor: return failed.why;
    case HttpFailure::Kind::Stopped: return "The request to the service at " + name + " was stopped" + maybe;
    case HttpFailure::Kind::Unreachable:
        // A refused connection on a socket file means the file is there but nobody listens, so the
        // message speaks of a leftover.
        if (!address_.socket.empty() && failed.err == ECONNREFUSED)
            return "Cannot reach the service: nobody answers on " + name +
                   " (a service that ended without removing it may have left it there)";
        return "Cannot reach the service at " + name + ": " + failed.why;
    }
    return "Cannot reach the service at " + name + ": " + failed.why;
}

Expected<ServedState> ServiceClient::stateIn(const HttpReply& reply, const std::string& what) const
{
    const std::string name = address_.name();
    // Comes before the general branch so that the advice can depend on whether a token was sent at
    // all.
    if (reply.status == 401)
        return unexpected("The service at " + name +
                          (address_.token.empty() ? " asks for a token (401): give it with --token-file FILE"
                                                  : " refused the token of --token-file (401)"));
    if (reply.status != 200) {
        // what completes the sentence and so has to be a bare verb phrase: "send 0x05" with a 409
        // reads "refused to send 0x05 (409): " and the reason.
        const std::string verb = reply.status == 503 ? " cannot " : " refused to ";
        return unexpected("The service at " + name + verb + what + " (" + std::to_string(reply.status) +
                          "): " + reasonIn(reply.body));
    }
    std::optional<ServedState> state = readServedState(reply.body);
    if (!state)
        return unexpected("The service at " + name + " answered something that is not the register's state");
    return std::move(*state);
}

Expected<ServedState> ServiceClient::state()
{
    const auto reply = http_->exchange("GET", "/api/v1/register", {}, HttpTransport::Clock::now() + limit_);
    // Reading changes nothing, so there is no unknown outcome to report.
    if (!reply)
        return unexpected(failure(reply.error(), {}));
    return stateIn(*reply, "say the register's state");
}

Expected<ServedState> ServiceClient::patch(const std::string& body, const std::string& what)
{
    const auto reply =
        http_->exchange("PATCH", "/api/v1/register", body, HttpTransport::Clock::now() + limit_);
    // what is used in two sentences, "could ..." here and "refused to ..." in stateIn, and must
    // fit both.
    if (!reply)
        return unexpected(failure(reply.error(), "whether the service could " + what + " is not known"));
    return stateIn(*reply, what);
}

Expected<std::string> ServiceClient::stateText()
{
    const auto reply = http_->exchange("GET", "/api/v1/register", {}, HttpTransport::Clock::now() + limit_);
    if (!reply)
        return unexpected(failure(reply.error(), {}));
    // Parsed only as a check. The caller gets the body as it came, with the fields a ServedState
    // does not hold.
    if (const Expected<ServedState> state = stateIn(*reply, "say the register's state"); !state)
        return unexpected(state.error());
    return reply->body;
}

Expected<ServedState> ServiceClient::put(std::uint64_t value)
{
    // JSON has no hexadecimal numbers, so the value travels in decimal: 5 is sent as {"value": 5},
    // though the messages show 0x05.
    const auto reply =
        http_->exchange("PUT", "/api/v1/register", "{\"value\": " + std::to_string(value) + "}",
                        HttpTransport::Clock::now() + limit_);
    // The service may have latched the value before the answer was lost, so the message leaves
    // that open instead of saying it failed.
    if (!reply)
        return unexpected(failure(reply.error(), "whether it latched " + hex(value) + " is not known"));
    return stateIn(*reply, "send " + hex(value));
}

Expected<void> ServiceClient::follow(const std::function<bool(const ServedState&)>& each)
{
    EventText events;
    std::string wrong;  // set when the stream carried something that is not a state
    bool enough = false;
    // False stops the stream both when the callback has enough and when the content is wrong;
    // enough and wrong tell the two apart afterwards.
    const auto data = [&](std::string_view text) {
        const bool goOn = events.take(text, [&](const std::string& json) {
            std::optional<ServedState> state = readServedState(json);
            if (!state) {
                wrong = "an event that is not the register's state";
                return false;
            }
            enough = !each(*state);
            return !enough;
        });
        // Neither the callback nor a bad state stopped it, which leaves the length limit in take.
        if (!goOn && !enough && wrong.empty())
            wrong = "a line far too long for an event";
        return goOn;
    };
    const auto reply =
        http_->stream("/api/v1/events", data, HttpTransport::Clock::now() + limit_, kEventsSilence);
    // A stop that data asked for must come back as a reply and not as a failure, since wrong and
    // enough are looked at only further down.
    if (!reply)
        return unexpected(failure(reply.error(), {}));
    // stateIn gives an error for any status but 200, so error() can be taken without a test, and a
    // 401 gets its token advice here too.
    if (reply->status != 200)
        return unexpected(stateIn(*reply, "send its events").error());
    if (!wrong.empty())
        return unexpected("The service at " + address_.name() +
                          " answered something that is not the register's API (" + wrong + ")");
    if (enough)
        return {};
    // The stream closed while the callback still wanted more. That is an error even after good
    // events, so a caller can tell it from its own stop.
    return unexpected("The service at " + address_.name() + " ended its events");
}
