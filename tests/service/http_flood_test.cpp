// A flood of slow clients, as a hostile network sends it: thousands of connections that
// trickle a header byte now and then, or send nothing at all, from one address or from many.
// Meanwhile a client from elsewhere, one with the token, and one from the flood's own address
// (any local user can hold sockets on 127.0.0.1) has every request answered within a second.
#include "tests/service/http_fixture.h"

#include <atomic>
#include <fstream>
#include <sys/resource.h>

using namespace std::chrono_literals;

namespace {

// A non-blocking connection from the given loopback address, -1 when none could be made.
int connectFrom(const std::string& source, std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the server has ended the connection, seen without waiting.
bool endedByServer(int fd)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0)
        return false;
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// How many connections a flood keeps, what they send, and how many it opens again a round.
struct FloodShape {
    int count = 2000;
    bool idle = false;          // nothing sent at all, rather than a header byte a round
    int reopenedPerRound = -1;  // of those the server ended; -1: all
};

// Keeps up to COUNT connections open from the sources, each sending one more byte of an
// endless header every few hundred milliseconds (or, idle, nothing at all); one the server
// closed is opened again.
class SlowFlood {
public:
    SlowFlood(std::uint16_t port, std::vector<std::string> sources, FloodShape shape = {})
        : shape_(shape), thread_([this, port, sources = std::move(sources)] { run(port, sources); })
    {
    }
    ~SlowFlood()
    {
        stop_ = true;
        thread_.join();
    }
    int opened() const { return opened_; }

private:
    void run(std::uint16_t port, const std::vector<std::string>& sources)
    {
        std::vector<int> fds(static_cast<std::size_t>(shape_.count), -1);
        const std::string head = "GET /api/v1/register HTTP/1.1\r\nX-Slow: ";
        for (int round = 0; !stop_; ++round) {
            int reopened = 0;
            for (std::size_t i = 0; i < fds.size() && !stop_; ++i) {
                if (fds[i] < 0) {
                    if (round > 0 && shape_.reopenedPerRound >= 0 && reopened++ >= shape_.reopenedPerRound)
                        continue;
                    fds[i] = connectFrom(sources[i % sources.size()], port);
                    opened_ += fds[i] >= 0;
                    continue;
                }
                const char byte = round < 1 ? 'G' : 'a';
                if (shape_.idle) {
                    if (endedByServer(fds[i])) {
                        ::close(fds[i]);
                        fds[i] = -1;
                    }
                    continue;
                }
                if (::send(fds[i], round == 0 ? head.data() : &byte, round == 0 ? head.size() : 1,
                           MSG_NOSIGNAL) < 0 &&
                    errno != EAGAIN) {
                    ::close(fds[i]);
                    fds[i] = -1;
                }
            }
            std::this_thread::sleep_for(300ms);
        }
        for (const int fd : fds)
            if (fd >= 0)
                ::close(fd);
    }
    const FloodShape shape_;
    std::atomic<bool> stop_ = false;
    std::atomic<int> opened_ = 0;
    std::thread thread_;
};

struct Probes {
    int answered = 0, failed = 0;
    long slowestMs = 0;
};

// GETs the state (or PUTs a value) on a new connection from the source every 100 ms for the
// time given.
Probes probe(std::uint16_t port, const std::string& source, const std::string& headers,
             std::chrono::milliseconds during, bool put = false)
{
    Probes p;
    const std::string get =
        put ? TestHttp::request("PUT", "/api/v1/register", port, R"({"value": 5})", headers)
            : TestHttp::request("GET", "/api/v1/register", port, "", headers);
    for (const auto end = TestHttp::Clock::now() + during; TestHttp::Clock::now() < end;) {
        const auto begin = TestHttp::Clock::now();
        const int fd = TestHttp::connectTo(port, 2, source.c_str());
        int status = 0;
        if (fd >= 0) {
            std::string buffer;
            if (TestHttp::sendAll(fd, get))
                status = TestHttp::readReply(fd, buffer).status;
            ::close(fd);
        }
        const long took =
            std::chrono::duration_cast<std::chrono::milliseconds>(TestHttp::Clock::now() - begin).count();
        ++p.answered;
        if (status != 200) {
            ++p.failed;
            ADD_FAILURE() << (put ? "a PUT" : "a GET") << " from " << source << " got " << status << " after "
                          << took << " ms";
        }
        p.slowestMs = std::max(p.slowestMs, took);
        std::this_thread::sleep_for(100ms);
    }
    return p;
}

std::vector<std::string> addresses(int first, int count)
{
    std::vector<std::string> out;
    for (int i = first; i < first + count; ++i)
        out.push_back("127.0.0." + std::to_string(i));
    return out;
}

// Connections in CLOSE-WAIT on the port: closed by their client, not yet by the server.
int closeWaiting(std::uint16_t port)
{
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);
    int n = 0;
    char local[64], remote[64], state[8];
    while (std::getline(tcp, line))
        if (std::sscanf(line.c_str(), "%*d: %63s %63s %7s", local, remote, state) == 3 &&
            std::strtoul(std::strchr(local, ':') + 1, nullptr, 16) == port && std::string(state) == "08")
            ++n;
    return n;
}

struct FloodTest : HttpTest {
    static void SetUpTestSuite()
    {
        // Thousands of sockets at each end: beyond the default of 1024 descriptors.
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    void expectServedDuringFlood(const std::vector<std::string>& floodFrom, const std::string& probeFrom,
                                 const std::string& headers, FloodShape shape = {}, bool put = false)
    {
        const auto probes = onClient([&] {
            SlowFlood flood(port, floodFrom, shape);
            std::this_thread::sleep_for(1500ms);  // the flood at its height first
            const Probes p = probe(port, probeFrom, headers, 6s, put);
            RecordProperty("flood_connections_opened", flood.opened());
            return p;
        });
        RecordProperty("slowest_get_ms", static_cast<int>(probes.slowestMs));
        EXPECT_GE(probes.answered, 20);
        EXPECT_EQ(probes.failed, 0);
        EXPECT_LT(probes.slowestMs, 1000);
        EXPECT_TRUE(waitUntil([&] { return closeWaiting(port) == 0; }, 500ms))
            << closeWaiting(port) << " connections the flood closed are still held";
    }
};

const std::string kToken = "flood-test-token-0123456789";

}  // namespace

TEST_F(FloodTest, SlowClientsFromOneAddressLeaveAnotherAddressServed)
{
    start();
    expectServedDuringFlood(addresses(2, 1), "127.0.0.1", "");
}

// The flood from the probe's own address: each new connection of the address ends its oldest
// one that has had no request taken, never the one that sends a whole request. Its share and
// more are kept full, and what the server ends is opened again a few at a time: on 127.0.0.1
// an endless churn of ports would take those other tests listen on.
TEST_F(FloodTest, SlowOrIdleClientsOnAnAddressLeaveAWholeRequestFromItServed)
{
    start();
    {
        SCOPED_TRACE("idle sockets");
        expectServedDuringFlood({"127.0.0.1"}, "127.0.0.1", "", {200, true, 20}, true);
    }
    {
        SCOPED_TRACE("half-sent heads");
        expectServedDuringFlood({"127.0.0.1"}, "127.0.0.1", "", {200, false, 20}, true);
    }
    EXPECT_EQ(service->state().value, 5u);
}

TEST_F(FloodTest, SlowClientsWithoutTheTokenLeaveRoomForOneWithIt)
{
    HttpServer::Options options;
    options.token = kToken;
    start(options);
    const std::string auth = "Authorization: Bearer " + kToken + "\r\n";
    {
        SCOPED_TRACE("from one address");
        expectServedDuringFlood(addresses(2, 1), "127.0.0.1", auth);
    }
    {
        SCOPED_TRACE("from a hundred addresses, the probe among them");
        expectServedDuringFlood(addresses(2, 100), "127.0.0.50", auth);
    }
}

// One address has its share and no more: each connection beyond it ends the address's oldest
// that has had no request taken, so the newest stay.
TEST_F(FloodTest, OneAddressGetsItsShareOfConnections)
{
    start();
    const auto open = onClient([this] {
        std::vector<int> fds;
        for (int i = 0; i < 200; ++i)
            fds.push_back(TestHttp::connectTo(port, 2, "127.0.0.9"));
        std::this_thread::sleep_for(300ms);
        std::vector<int> open;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i] >= 0 && !TestHttp::closedByServerWithin(fds[i], 10ms))
                open.push_back(static_cast<int>(i));
            ::close(fds[i]);
        }
        return open;
    });
    ASSERT_EQ(open.size(), 128u);
    EXPECT_EQ(open.front(), 72) << "not the oldest were ended";
}

// A request's headers have a short budget of their own; its body the rest of its time.
TEST_F(FloodTest, HeadersHaveAShortBudgetAndTheBodyTheRest)
{
    HttpServer::Options options;
    options.headerTime = 600ms;
    options.requestTime = 2500ms;
    start(options);
    const std::string change = TestHttp::request("PUT", "/api/v1/register", port, R"({"value": 7})");
    const std::size_t head = change.find("\r\n\r\n") + 4;
    auto trickled = std::async(std::launch::async, [&] {
        const int fd = TestHttp::connectTo(port, 5);
        const auto begin = TestHttp::Clock::now();
        for (std::size_t i = 0; i < head && !TestHttp::closedByServerWithin(fd, 100ms); ++i)
            TestHttp::sendAll(fd, change.substr(i, 1));
        ::close(fd);
        return std::chrono::duration_cast<std::chrono::milliseconds>(TestHttp::Clock::now() - begin);
    });
    auto slowBody = std::async(std::launch::async, [&] {
        const int fd = TestHttp::connectTo(port, 5);
        TestHttp::sendAll(fd, change.substr(0, head));
        for (std::size_t i = head; i < change.size(); ++i) {
            std::this_thread::sleep_for(100ms);  // the body over about 1.2 s
            TestHttp::sendAll(fd, change.substr(i, 1));
        }
        std::string buffer;
        const int status = TestHttp::readReply(fd, buffer).status;
        ::close(fd);
        return status;
    });
    const auto took = await(trickled);
    EXPECT_GE(took, 550ms);
    EXPECT_LT(took, 1100ms) << "half-sent headers kept their connection";
    EXPECT_EQ(await(slowBody), 200);
    EXPECT_EQ(service->state().value, 7u);
}
