#pragma once

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

// A plain blocking HTTP/1.1 client for tests, run on threads of its own while the server
// runs on the test's event loop: it writes exactly the bytes it is given, malformed ones
// included, and reads one reply.
namespace TestHttp {

using Clock = std::chrono::steady_clock;

struct Reply {
    int status = 0;                              // 0: the connection ended without a reply
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    Clock::time_point at;  // when the whole reply had arrived

    std::string header(const std::string& lowerCaseName) const
    {
        const auto h = headers.find(lowerCaseName);
        return h == headers.end() ? std::string() : h->second;
    }
};

// A connection to the loopback port, from another loopback address when given, -1 when
// refused; reads give up after the timeout.
inline int connectTo(std::uint16_t port, int timeoutSeconds = 10, const char* source = nullptr)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (source && (::inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
                   ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)) {
        ::close(fd);
        return -1;
    }
    timeval tv{timeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool sendAll(int fd, const std::string& bytes)
{
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads into the buffer until it holds the marker; false when the connection ended or
// the read timed out first.
inline bool readUntil(int fd, std::string& buffer, const std::string& marker)
{
    char chunk[16384];
    while (buffer.find(marker) == std::string::npos) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
}

// Reads one reply's head and, when it gives a length, its body; without one, the body
// is what comes until the server closes. The buffer keeps what came after the reply.
inline Reply readReply(int fd, std::string& buffer, bool withBody = true)
{
    Reply r;
    if (!readUntil(fd, buffer, "\r\n\r\n"))
        return r;
    const std::size_t end = buffer.find("\r\n\r\n");
    const std::string head = buffer.substr(0, end);
    buffer.erase(0, end + 4);
    // "HTTP/1.1 200 OK"; anything else is not a reply.
    if (head.size() < 12 || head.compare(0, 5, "HTTP/") != 0 ||
        !std::isdigit(static_cast<unsigned char>(head[9])))
        return Reply{-1, {}, head, Clock::now()};
    r.status = std::stoi(head.substr(9, 3));
    for (std::size_t at = head.find("\r\n"); at != std::string::npos;) {
        const std::size_t next = head.find("\r\n", at + 2);
        const std::string line =
            head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            for (char& c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            const std::size_t value = line.find_first_not_of(' ', colon + 1);
            r.headers[name] = value == std::string::npos ? "" : line.substr(value);
        }
        at = next;
    }
    r.at = Clock::now();
    if (!withBody)
        return r;
    char chunk[16384];
    const auto length = r.headers.find("content-length");
    if (length == r.headers.end()) {
        for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;)
            buffer.append(chunk, static_cast<std::size_t>(n));
        r.body.swap(buffer);
        r.at = Clock::now();
        return r;
    }
    const std::size_t size = std::stoul(length->second);
    while (buffer.size() < size) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            break;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    r.body = buffer.substr(0, size);
    buffer.erase(0, std::min(size, buffer.size()));
    r.at = Clock::now();
    return r;
}

// Reads the next chunk of a chunked body (as an event stream comes) onto data; false
// when the connection ended, timed out or the body did.
inline bool readChunk(int fd, std::string& buffer, std::string& data)
{
    if (!readUntil(fd, buffer, "\r\n"))
        return false;
    const std::size_t size = std::stoul(buffer.substr(0, buffer.find("\r\n")), nullptr, 16);
    buffer.erase(0, buffer.find("\r\n") + 2);
    char chunk[16384];
    while (buffer.size() < size + 2) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    data += buffer.substr(0, size);
    buffer.erase(0, size + 2);
    return size != 0;
}

// One request on a connection of its own.
inline Reply exchange(std::uint16_t port, const std::string& request)
{
    const int fd = connectTo(port);
    std::string buffer;
    Reply r = fd >= 0 && sendAll(fd, request) ? readReply(fd, buffer) : Reply{};
    if (fd >= 0)
        ::close(fd);
    return r;
}

// A well-formed request to 127.0.0.1:port; a change gets a JSON type unless the headers
// give one, and always its length.
inline std::string request(const std::string& method, const std::string& path, std::uint16_t port,
                           const std::string& body = "", const std::string& headers = "")
{
    std::string r =
        method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + headers;
    if (method == "PUT" || method == "PATCH") {
        if (headers.find("Content-Type") == std::string::npos)
            r += "Content-Type: application/json\r\n";
        r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    return r + "\r\n" + body;
}

// Whether the server has closed the connection: a read sees its end or a reset, not
// its own timeout.
inline bool closedByServer(int fd)
{
    char c;
    const ssize_t n = ::recv(fd, &c, 1, 0);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Whether the server closes the connection within the time; what it sends meanwhile is
// read and dropped.
inline bool closedByServerWithin(int fd, std::chrono::milliseconds limit)
{
    const auto end = Clock::now() + limit;
    for (auto now = Clock::now(); now < end; now = Clock::now()) {
        pollfd p{fd, POLLIN, 0};
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now);
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return true;
    }
    return false;
}

}  // namespace TestHttp
