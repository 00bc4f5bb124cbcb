#pragma once

#include "app/http_transport.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

struct CurlLibrary;

// The service's API at a URL (--connect), http or https, through libcurl, which is loaded
// only for this: TLS, proxies and names are its job. The token goes with every request.
class CurlHttp : public HttpTransport {
public:
    // Loads libcurl the first time; the reason when it cannot be.
    static Expected<std::unique_ptr<CurlHttp>> open(std::string base, std::string token);
    ~CurlHttp() override;

    Expected<HttpReply, HttpFailure> exchange(const char* method, const std::string& target,
                                              const std::string& body, Clock::time_point deadline) override;
    Expected<HttpReply, HttpFailure> stream(const std::string& target, const Data& data,
                                            Clock::time_point deadline,
                                            std::chrono::milliseconds idle) override;
    void interrupt() override;

private:
    CurlHttp(const CurlLibrary& curl, void* handle, std::string base, std::string token);
    Expected<HttpReply, HttpFailure> perform(const char* method, const std::string& target,
                                             const std::string& body, const Data* data,
                                             Clock::time_point deadline, std::chrono::milliseconds idle);
    static int opened(void* self, int fd, int purpose);
    static int closed(void* self, int fd);

    const CurlLibrary& curl_;
    void* handle_;  // the one CURL easy handle, which keeps the connection
    const std::string base_, token_;
    std::mutex fdMutex_;
    int fd_ = -1;  // the connection's socket, shut down by interrupt
    std::atomic<bool> stopped_{false};
};
