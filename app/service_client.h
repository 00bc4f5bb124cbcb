#pragma once

#include "board/served_state.h"
#include "serial/expected.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class HttpTransport;
struct HttpFailure;
struct HttpReply;

// Where a service of the register answers: its local socket on this machine, or its URL.
struct ServiceAddress {
    std::filesystem::path socket;  // set: the local socket, which asks for no token
    std::string url;               // else the service's base URL, http[s]://HOST[:PORT][/PATH]
    std::string token;             // sent as "Authorization: Bearer" when not empty
    std::string device = {};       // the port the socket serves, whose owner may be its server

    // How messages name it: the socket's path, or the URL.
    std::string name() const { return socket.empty() ? url : socket.string(); }
};

// The local socket of a service that owns the device: where this process would serve it
// ($RUNTIME_DIRECTORY, else $XDG_RUNTIME_DIR/tavolin), else where the system unit does
// (/run/tavolin), by the device's own name and its target's, else any socket there named
// after another name of the same device (a by-id link's). One that answers, or one this
// user may not connect to (the client then says so); none for a missing or stale one. With
// no service it costs a stat per place and a look into each folder.
std::optional<std::filesystem::path> findLocalService(const std::string& device);

class CommandLine;

// The service the window or --send is to go through: --connect's, else the local one that
// owns the device; none when the port is to be opened here.
std::optional<ServiceAddress> serviceFor(const CommandLine& options, const std::string& device);

// The number a failure of the service is reported with, as a port's error is: the remote
// end of the register failed.
constexpr int kServiceErrorNumber = EREMOTEIO;

// --connect's URL as the client takes it: http or https, a host, no login, query or
// fragment (a token goes in --token-file); a trailing slash dropped. The reason else.
Expected<std::string> checkServiceUrl(const std::string& url);

// The register's HTTP API as a client: one connection kept for every request, each within
// the limit. The local socket is spoken to directly (its server checked first: root, this
// user or the port's owner); a URL through libcurl, loaded for it. Every failure is one
// sentence naming the socket or the URL.
class ServiceClient {
public:
    static constexpr std::chrono::milliseconds kRequestLimit{5'000};
    // An events stream that carried nothing, not even the service's keep-alive, for this
    // long has lost its service.
    static constexpr std::chrono::milliseconds kEventsSilence{45'000};

    static Expected<std::unique_ptr<ServiceClient>> open(ServiceAddress address,
                                                         std::chrono::milliseconds limit = kRequestLimit);
    ~ServiceClient();
    ServiceClient(const ServiceClient&) = delete;
    ServiceClient& operator=(const ServiceClient&) = delete;

    // GET: whether the service answers, its port, value and board.
    Expected<ServedState> state();
    // PUT {"value": N}: the state after its latch; a refusal in the service's own words.
    Expected<ServedState> put(std::uint64_t value);
    // PATCH with a body of outputs switched by name: as put; what names the change in errors.
    Expected<ServedState> patch(const std::string& body, const std::string& what);
    // GET: the state as the service's JSON, for people and scripts to read as it stands.
    Expected<std::string> stateText();
    // GET /api/v1/events: each state as the service sends it (the first at once), until
    // each says enough (then nothing is returned), or the stream ends or fails (said how).
    Expected<void> follow(const std::function<bool(const ServedState&)>& each);
    // From any thread: ends the request or stream under way, and every later one.
    void interrupt();

    const ServiceAddress& address() const { return address_; }

private:
    ServiceClient(ServiceAddress address, std::chrono::milliseconds limit,
                  std::unique_ptr<HttpTransport> http);
    std::string failure(const HttpFailure& failed, const std::string& unknown) const;
    Expected<ServedState> stateIn(const HttpReply& reply, const std::string& what) const;

    ServiceAddress address_;
    std::chrono::milliseconds limit_;
    std::unique_ptr<HttpTransport> http_;
};
