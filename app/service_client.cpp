#include "app/service_client.h"

#include "app/curl_library.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// An answer of the register's API is a few hundred bytes; far more is not one.
constexpr std::size_t kLongestAnswer = 64 * 1024;

std::size_t collect(char* data, std::size_t size, std::size_t count, void* to)
{
    auto& body = *static_cast<std::string*>(to);
    if (body.size() + size * count > kLongestAnswer)
        return 0;  // ends the transfer as a write error
    body.append(data, size * count);
    return size * count;
}

std::string hex(std::uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%02llX", static_cast<unsigned long long>(value));
    return text;
}

// What is wrong with a local socket the client is pointed at, before libcurl's words for it.
std::optional<std::string> socketProblem(const std::filesystem::path& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return "no service answers on " + path.string() + " (" + std::strerror(errno) + ")";
    if (!S_ISSOCK(st.st_mode))
        return path.string() + " is not a service's socket: it is not a socket at all";
    if (::access(path.c_str(), W_OK) != 0 && (errno == EACCES || errno == EPERM))
        return "this user may not use the service's socket " + path.string() + " (" + std::strerror(errno) +
               "): its group may; join it and log in again";
    return std::nullopt;
}

// The service's reason in {"error": "..."}, or what stands in for it.
std::string reasonIn(const std::string& body)
{
    const nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
    if (parsed.is_object() && parsed.contains("error") && parsed["error"].is_string())
        return parsed["error"].get<std::string>();
    return "no reason given";
}

}  // namespace

Expected<std::unique_ptr<ServiceClient>> ServiceClient::open(ServiceAddress address,
                                                             std::chrono::milliseconds limit)
{
    if (!address.socket.empty())
        if (const auto problem = socketProblem(address.socket))
            return unexpected("Cannot reach the service: " + *problem);
    const Expected<const CurlLibrary*> curl = CurlLibrary::get();
    if (!curl)
        return unexpected("Cannot reach the service at " + address.name() + ": " + curl.error());
    void* handle = (*curl)->easyInit();
    if (!handle)
        return unexpected("Cannot reach the service at " + address.name() +
                          ": libcurl has no handle to give");
    return std::unique_ptr<ServiceClient>(new ServiceClient(std::move(address), limit, handle));
}

ServiceClient::ServiceClient(ServiceAddress address, std::chrono::milliseconds limit, void* handle)
    : address_(std::move(address)), limit_(limit), handle_(handle)
{
}

ServiceClient::~ServiceClient()
{
    (*CurlLibrary::get())->easyCleanup(handle_);
}

Expected<ServiceClient::Reply> ServiceClient::request(const char* method, const std::string& body,
                                                      const std::string& unknown)
{
    const CurlLibrary& curl = **CurlLibrary::get();
    CURL* h = handle_;
    const bool local = !address_.socket.empty();
    const std::string url = (local ? std::string("http://localhost") : address_.url) + "/api/v1/register";
    curl.easySetopt(h, CURLOPT_URL, url.c_str());
    curl.easySetopt(h, CURLOPT_UNIX_SOCKET_PATH, local ? address_.socket.c_str() : nullptr);
    // A proxy of the environment never stands between this machine's programs; a URL's
    // request goes where the user's environment sends it, as any HTTP client's does.
    curl.easySetopt(h, CURLOPT_PROXY, local ? "" : nullptr);
    curl.easySetopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl.easySetopt(h, CURLOPT_NOSIGNAL, 1L);
    curl.easySetopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit_.count()));
    curl.easySetopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limit_.count()));
    const bool sending = !body.empty();
    curl.easySetopt(h, CURLOPT_HTTPGET, sending ? 0L : 1L);
    curl.easySetopt(h, CURLOPT_CUSTOMREQUEST, sending ? method : nullptr);
    if (sending) {
        curl.easySetopt(h, CURLOPT_POSTFIELDS, body.c_str());
        curl.easySetopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_slist* headers = curl.slistAppend(nullptr, "Content-Type: application/json");
    headers = curl.slistAppend(headers, "Expect:");
    const std::string bearer = "Authorization: Bearer " + address_.token;
    if (!address_.token.empty())
        headers = curl.slistAppend(headers, bearer.c_str());
    curl.easySetopt(h, CURLOPT_HTTPHEADER, headers);
    Reply reply;
    char detail[CURL_ERROR_SIZE] = "";
    curl.easySetopt(h, CURLOPT_ERRORBUFFER, detail);
    curl.easySetopt(h, CURLOPT_WRITEFUNCTION, &collect);
    curl.easySetopt(h, CURLOPT_WRITEDATA, &reply.body);
    const CURLcode done = curl.easyPerform(h);
    curl.easySetopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl.easySetopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl.slistFreeAll(headers);
    if (done == CURLE_OK) {
        curl.easyGetinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
        return reply;
    }
    return unexpected(failure(done, *detail ? detail : curl.easyStrerror(done), unknown));
}

// What a request that got no whole answer says; unknown is what the service may have done
// all the same, for a request that reached it.
std::string ServiceClient::failure(int code, const std::string& why, const std::string& unknown) const
{
    const std::string name = address_.name();
    const std::string maybe = unknown.empty() ? "" : "; " + unknown;
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT: {
        char seconds[16];
        std::snprintf(seconds, sizeof seconds, "%g", static_cast<double>(limit_.count()) / 1000.0);
        return "The service at " + name + " did not answer within " + seconds + " s" + maybe;
    }
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
        return "The service at " + name + " hung up before its answer was complete (" + why + ")" + maybe;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_WRITE_ERROR:
        return "The service at " + name + " answered something that is not the register's API (" + why + ")" +
               maybe;
    case CURLE_COULDNT_CONNECT:
        if (!address_.socket.empty())  // libcurl's words would name a TCP port
            return "Cannot reach the service: nobody answers on " + name +
                   ", a socket a service that ended left behind";
        [[fallthrough]];
    default: return "Cannot reach the service at " + name + ": " + why;
    }
}

Expected<ServedState> ServiceClient::stateIn(const Reply& reply, const std::string& what) const
{
    const std::string name = address_.name();
    if (reply.status == 401)
        return unexpected("The service at " + name +
                          (address_.token.empty() ? " asks for a token (401): give it with --token-file FILE"
                                                  : " refused the token of --token-file (401)"));
    if (reply.status != 200) {
        const std::string verb = reply.status == 503 ? " cannot " : " refused to ";
        return unexpected("The service at " + name + verb + what + " (" + std::to_string(reply.status) +
                          "): " + reasonIn(reply.body));
    }
    const nlohmann::json state = nlohmann::json::parse(reply.body, nullptr, false);
    const bool valueRead = state.is_object() && state.contains("value") &&
                           (state["value"].is_null() || state["value"].is_number_unsigned());
    if (!valueRead || !state.contains("online") || !state["online"].is_boolean() || !state.contains("port") ||
        !state["port"].is_string())
        return unexpected("The service at " + name + " answered something that is not the register's state");
    ServedState served{state["port"].get<std::string>(), std::nullopt, state["online"].get<bool>()};
    if (!state["value"].is_null())
        served.value = state["value"].get<std::uint64_t>();
    return served;
}

Expected<ServedState> ServiceClient::state()
{
    const Expected<Reply> reply = request("GET", {}, {});
    if (!reply)
        return unexpected(reply.error());
    return stateIn(*reply, "say the register's state");
}

Expected<ServedState> ServiceClient::patch(const std::string& body, const std::string& what)
{
    const Expected<Reply> reply =
        request("PATCH", body, "whether the service could " + what + " is not known");
    if (!reply)
        return unexpected(reply.error());
    return stateIn(*reply, what);
}

Expected<std::string> ServiceClient::stateText()
{
    const Expected<Reply> reply = request("GET", {}, {});
    if (!reply)
        return unexpected(reply.error());
    if (const Expected<ServedState> state = stateIn(*reply, "say the register's state"); !state)
        return unexpected(state.error());
    return reply->body;
}

Expected<ServedState> ServiceClient::put(std::uint64_t value)
{
    const Expected<Reply> reply = request("PUT", "{\"value\": " + std::to_string(value) + "}",
                                          "whether it latched " + hex(value) + " is not known");
    if (!reply)
        return unexpected(reply.error());
    return stateIn(*reply, "send " + hex(value));
}
