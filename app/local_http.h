#pragma once

#include "app/http_transport.h"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>

// The service's API over its local socket, HTTP/1.1 written and read here: a request of a
// few lines costs a connect, a write and a read, with no library to load for it. Before the
// first byte goes out, the server's credentials pass the check given (whom this user may
// trust to be the service).
class LocalHttp : public HttpTransport {
public:
    // Nothing when the server behind the connected socket may be trusted, else why not.
    using PeerCheck = std::function<Expected<void>(int fd)>;

    LocalHttp(std::filesystem::path socket, PeerCheck check);
    ~LocalHttp() override;

    Expected<HttpReply, HttpFailure> exchange(const char* method, const std::string& target,
                                              const std::string& body, Clock::time_point deadline) override;
    Expected<HttpReply, HttpFailure> stream(const std::string& target, const Data& data,
                                            Clock::time_point deadline,
                                            std::chrono::milliseconds idle) override;
    void interrupt() override;

private:
    struct Head {
        long status = 0;
        bool chunked = false;
        bool close = false;
        std::optional<std::size_t> length;  // none: the body runs to the connection's end
    };

    Expected<bool, HttpFailure> connectOnce(Clock::time_point deadline);
    Expected<void, HttpFailure> write(const std::string& request, Clock::time_point deadline);
    Unexpected<HttpFailure> lost(const HttpFailure& failure);
    Expected<Head, HttpFailure> readHead(Clock::time_point deadline);
    // Reads what the socket has into in_, waiting until the deadline; false at its end.
    Expected<bool, HttpFailure> fill(Clock::time_point deadline);
    Expected<void, HttpFailure> readBody(const Head& head, const Data& data, Clock::time_point deadline,
                                         std::chrono::milliseconds idle);
    void drop();

    const std::filesystem::path socket_;
    const PeerCheck check_;
    std::mutex fdMutex_;  // fd_ is shut down from other threads
    int fd_ = -1;
    std::atomic<bool> stopped_{false};
    std::string in_;  // read and not yet taken
};
