// Bad input never stops or stalls the service: malformed requests, huge headers, many
// connections at once, clients that send a byte a second; all the while an ordinary GET
// is answered within a second.
#include "tests/service/http_fixture.h"

#include <atomic>

using namespace std::chrono_literals;

namespace {

// GETs the state on a new connection every 100 ms until stopped, keeping the slowest
// answer and any that failed.
class Prober {
public:
    explicit Prober(std::uint16_t port)
        : thread_([this, port] {
              while (!stop_) {
                  const auto begin = TestHttp::Clock::now();
                  const TestHttp::Reply r =
                      TestHttp::exchange(port, TestHttp::request("GET", "/api/v1/register", port));
                  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(r.at - begin);
                  if (r.status != 200)
                      ++failed_;
                  ++answered_;
                  slowest_ = std::max<long>(slowest_, r.status == 200 ? took.count() : 99'999);
                  std::this_thread::sleep_for(100ms);
              }
              exited_ = true;
          })
    {
    }
    ~Prober() { finish(); }
    // Stops, waiting for the probe under way while the server runs.
    void finish()
    {
        stop_ = true;
        if (thread_.joinable()) {
            waitUntil([this] { return exited_.load(); }, 15s);
            thread_.join();
        }
    }
    long slowestMs() const { return slowest_; }
    int failed() const { return failed_; }
    int answered() const { return answered_; }

private:
    std::atomic<bool> stop_ = false, exited_ = false;
    std::atomic<int> failed_ = 0, answered_ = 0;
    std::atomic<long> slowest_ = 0;
    std::thread thread_;
};

struct RobustnessTest : HttpTest {
    void SetUp() override
    {
        HttpServer::Options options;
        options.requestTime = 1200ms;
        options.idleTime = 2000ms;
        start(options);
    }
};

struct Malformed {
    const char* name;
    std::string bytes;
    int status;  // 0: the server may close without an answer
};

}  // namespace

TEST_F(RobustnessTest, MalformedRequestsAreRefusedAndNothingLatches)
{
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    const std::string json = "Content-Type: application/json\r\n";
    const std::string put = "PUT /api/v1/register HTTP/1.1\r\n" + host + json;
    const auto putBody = [&](const std::string& body) {
        return put + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    const std::vector<Malformed> cases = {
        {"nothing but empty lines", "\r\n\r\n", 0},
        {"not HTTP", "HELLO THERE\r\n\r\n", 400},
        {"a method alone", "GET\r\n\r\n", 0},
        {"an unknown version", "GET /api/v1/register HTTP/7.3\r\n" + host + "\r\n", 505},
        {"no Host", "GET /api/v1/register HTTP/1.1\r\n\r\n", 421},
        {"a header without a colon", "GET /api/v1/register HTTP/1.1\r\n" + host + "NoColonHere\r\n\r\n", 400},
        {"a NUL in a header",
         "GET /api/v1/register HTTP/1.1\r\n" + host + "X-A: a" + std::string(1, '\0') + "b\r\n\r\n",
         400},  // the library ends the value at the NUL: what a proxy saw is another value
        {"a length below zero", put + "Content-Length: -1\r\n\r\n{}", 400},
        {"a length beyond any number", put + "Content-Length: 99999999999999999999999\r\n\r\n{}", 413},
        {"a length with letters", put + "Content-Length: 12abc\r\n\r\n{\"value\": 1}", 400},
        {"two lengths", put + "Content-Length: 12\r\nContent-Length: 2\r\n\r\n{\"value\": 1}", 400},
        {"a length and chunks",
         put + "Content-Length: 12\r\nTransfer-Encoding: chunked\r\n\r\nc\r\n{\"value\": 1}\r\n0\r\n\r\n",
         411},
        {"a body that is not UTF-8", putBody("{\"value\": \xff\xfe}"), 400},
        {"a key that is not UTF-8", putBody("{\"value\": 1, \"\xff\": 2}"), 400},
        {"a NUL after the body's object", putBody("{\"value\": 1}" + std::string(1, '\0')), 400},
        {"a byte order mark", putBody("\xEF\xBB\xBF{\"value\": 1}"), 400},
        {"an unterminated string", putBody("{\"value\": \"1"), 400},
        {"nesting Qt refuses", putBody(std::string(2000, '[') + std::string(2000, ']')), 400},
        {"a dot-dot path, escaped", "GET /%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\n" + host + "\r\n", 404},
        {"a dot-dot path", "GET /../../etc/passwd HTTP/1.1\r\n" + host + "\r\n", 404},
        {"a URL of 20 KiB", "GET /" + std::string(20 * 1024, 'a') + " HTTP/1.1\r\n" + host + "\r\n", 414},
        {"a header of 64 KiB",
         "GET /api/v1/register HTTP/1.1\r\n" + host + "X-Big: " + std::string(64 * 1024, 'b') + "\r\n\r\n",
         431},
        {"a thousand small headers",
         [&] {
             std::string r = "GET /api/v1/register HTTP/1.1\r\n" + host;
             for (int i = 0; i < 1000; ++i)
                 r += "X-" + std::to_string(i) + ": v\r\n";
             return r + "\r\n";
         }(),
         431},
        {"a method of its own", "BREW /api/v1/register HTTP/1.1\r\n" + host + "\r\n", 405},
    };

    Prober prober(port);
    for (const Malformed& c : cases) {
        SCOPED_TRACE(c.name);
        const TestHttp::Reply r = call(c.bytes);
        if (c.status != 0 || r.status != 0) {
            EXPECT_EQ(r.status, c.status) << r.body;
        }
        EXPECT_TRUE(line->latches.empty());
    }
    // Two requests in one write, the first a change: both answered, in order.
    const TestHttp::Reply pair = onClient([&] {
        const int fd = TestHttp::connectTo(port);
        std::string buffer;
        TestHttp::sendAll(fd, put + "Content-Length: 12\r\n\r\n{\"value\": 9}" +
                                  "GET /api/v1/register HTTP/1.1\r\n" + host + "\r\n");
        const TestHttp::Reply first = TestHttp::readReply(fd, buffer);
        TestHttp::Reply second = TestHttp::readReply(fd, buffer);
        ::close(fd);
        second.status = first.status * 1000 + second.status;
        return second;
    });
    EXPECT_EQ(pair.status, 200'200);
    EXPECT_EQ(jsonOf(pair.body)["value"].toInt(), 9);
    prober.finish();
    RecordProperty("slowest_get_ms", static_cast<int>(prober.slowestMs()));
    EXPECT_EQ(prober.failed(), 0);
    EXPECT_LT(prober.slowestMs(), 1000);
}

TEST_F(RobustnessTest, ThreeHundredConnectionsAtOnce)
{
    constexpr int kConnections = 300;
    Prober prober(port);
    // All open before any asks, from three addresses (one address has a share of its own);
    // then each asks, half of them for a change.
    const auto replies = onClient([this] {
        const char* sources[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
        std::vector<int> fds;
        for (int i = 0; i < kConnections; ++i)
            fds.push_back(TestHttp::connectTo(port, 10, sources[i % 3]));
        std::vector<int> statuses;
        for (std::size_t i = 0; i < fds.size(); ++i)
            TestHttp::sendAll(fds[i], i % 2
                                          ? TestHttp::request("GET", "/api/v1/register", port)
                                          : TestHttp::request("PATCH", "/api/v1/register", port,
                                                              R"({"set": [)" + std::to_string(i % 8) + "]}"));
        for (const int fd : fds) {
            std::string buffer;
            statuses.push_back(fd < 0 ? -1 : TestHttp::readReply(fd, buffer).status);
            ::close(fd);
        }
        return statuses;
    });
    EXPECT_EQ(std::count(replies.begin(), replies.end(), 200), kConnections);
    EXPECT_EQ(line->latches.size(), static_cast<std::size_t>(kConnections / 2));
    EXPECT_EQ(service->state().value, 0x55u);  // bits 0, 2, 4 and 6 set
    prober.finish();
    RecordProperty("slowest_get_ms", static_cast<int>(prober.slowestMs()));
    EXPECT_EQ(prober.failed(), 0);
    EXPECT_LT(prober.slowestMs(), 1000);
    EXPECT_GT(prober.answered(), 0);
}

// A client sending a byte a second is cut off once its request has had its time (1.2 s
// here), and a kept-alive connection once idle for its time (2 s here); the others go on.
TEST_F(RobustnessTest, SlowAndIdleClientsAreCutOffAndOthersServedMeanwhile)
{
    const std::string change = TestHttp::request("PUT", "/api/v1/register", port, R"({"value": 1})");
    const auto trickle = [this](std::string bytes) {
        const int fd = TestHttp::connectTo(port, 5);
        const auto begin = TestHttp::Clock::now();
        for (const char c : bytes) {
            if (!TestHttp::sendAll(fd, std::string(1, c)) || TestHttp::closedByServerWithin(fd, 1000ms))
                break;
        }
        ::close(fd);
        return std::chrono::duration_cast<std::chrono::milliseconds>(TestHttp::Clock::now() - begin);
    };
    Prober prober(port);
    std::vector<std::future<std::chrono::milliseconds>> slow;
    slow.push_back(std::async(std::launch::async, trickle, change));  // in its line and headers
    for (int i = 0; i < 2; ++i)
        slow.push_back(std::async(std::launch::async, trickle, TestHttp::request("GET", "/", port)));
    // Whole headers at once, then the body a byte a second.
    slow.push_back(std::async(std::launch::async, [&] {
        const int fd = TestHttp::connectTo(port, 5);
        const auto begin = TestHttp::Clock::now();
        const std::size_t head = change.find("\r\n\r\n") + 4;
        TestHttp::sendAll(fd, change.substr(0, head));
        for (std::size_t i = head; i < change.size(); ++i)
            if (!TestHttp::sendAll(fd, change.substr(i, 1)) || TestHttp::closedByServerWithin(fd, 1000ms))
                break;
        ::close(fd);
        return std::chrono::duration_cast<std::chrono::milliseconds>(TestHttp::Clock::now() - begin);
    }));
    auto idle = std::async(std::launch::async, [&] {
        const int fd = TestHttp::connectTo(port, 5);
        std::string buffer;
        TestHttp::sendAll(fd, TestHttp::request("GET", "/api/v1/register", port));
        const TestHttp::Reply r = TestHttp::readReply(fd, buffer);
        const bool closed = TestHttp::closedByServerWithin(fd, 3000ms);
        ::close(fd);
        return std::make_pair(r.status, closed ? std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     TestHttp::Clock::now() - r.at)
                                               : std::chrono::milliseconds::max());
    });
    // A request begun just before the idle limit has its own time to be read.
    auto late = std::async(std::launch::async, [&] {
        const int fd = TestHttp::connectTo(port, 5);
        std::string buffer;
        TestHttp::sendAll(fd, TestHttp::request("GET", "/api/v1/register", port));
        const int first = TestHttp::readReply(fd, buffer).status;
        std::this_thread::sleep_for(1600ms);
        const std::string next = TestHttp::request("GET", "/api/v1/register", port);
        TestHttp::sendAll(fd, next.substr(0, next.find("\r\n") + 2));
        std::this_thread::sleep_for(600ms);
        TestHttp::sendAll(fd, next.substr(next.find("\r\n") + 2));
        const int second = TestHttp::readReply(fd, buffer).status;
        ::close(fd);
        return std::make_pair(first, second);
    });
    for (auto& f : slow) {
        const auto took = await(f);
        EXPECT_GE(took, 1100ms);
        EXPECT_LT(took, 1900ms) << "a slow client kept its connection";
    }
    const auto [status, idleFor] = await(idle);
    EXPECT_EQ(status, 200);
    EXPECT_GE(idleFor, 1900ms);
    EXPECT_LT(idleFor, 2900ms) << "an idle connection was kept";
    EXPECT_EQ(await(late), std::make_pair(200, 200));
    EXPECT_TRUE(line->latches.empty());
    prober.finish();
    RecordProperty("slowest_get_ms", static_cast<int>(prober.slowestMs()));
    EXPECT_EQ(prober.failed(), 0);
    EXPECT_LT(prober.slowestMs(), 1000);
    EXPECT_GE(prober.answered(), 10);
}

// Clients that hang up while their changes wait in the queue: each change still latches
// once, in turn, and the server goes on.
TEST_F(HttpTest, ChangesWhoseClientsHangUpStillLatchInTurn)
{
    start({}, 50ms);
    onClient([this] {
        for (int v = 1; v <= 10; ++v) {
            const int fd = TestHttp::connectTo(port);
            TestHttp::sendAll(fd, TestHttp::request("PUT", "/api/v1/register", port,
                                                    R"({"value": )" + std::to_string(v) + "}"));
            ::close(fd);
        }
        return 0;
    });
    ASSERT_TRUE(waitUntil([&] { return line->latches.size() == 10; }));
    EXPECT_EQ(line->values(), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    const TestHttp::Reply r = call("GET", "/api/v1/register");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(jsonOf(r.body)["seq"].toInt(), 10);
}
