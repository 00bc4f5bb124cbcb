// A request whose framing could be read two ways (by this server and by a proxy in front)
// is refused with 400 and its connection closed, so that nothing after it is taken as a
// request of its own; and the library's own log starts clean.
#include "tests/service/http_fixture.h"

namespace {

struct Framing {
    const char* name;
    std::string request;
};

// The reply, and whether the server closed the connection after it.
std::pair<TestHttp::Reply, bool> exchangeAndClose(std::uint16_t port, const std::string& request)
{
    const int fd = TestHttp::connectTo(port, 3);
    std::string buffer;
    TestHttp::sendAll(fd, request);
    const TestHttp::Reply r = TestHttp::readReply(fd, buffer);
    const bool closed = buffer.empty() && TestHttp::closedByServerWithin(fd, std::chrono::milliseconds(1000));
    ::close(fd);
    return {r, closed};
}

}  // namespace

TEST_F(HttpTest, MalformedFramingIsRefusedAndEndsTheConnection)
{
    start();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    const std::string json = "Content-Type: application/json\r\n";
    const std::string body = R"({"value": 1})";
    const std::string length = "Content-Length: 12\r\n";
    const auto put = [&](const std::string& target, const std::string& headers) {
        return "PUT " + target + " HTTP/1.1\r\n" + headers + "\r\n" + body;
    };
    const std::string nul(1, '\0');
    const std::vector<Framing> cases = {
        {"a space before a colon", put("/api/v1/register", host + json + "Content-Length : 12\r\n")},
        {"a tab before a colon", put("/api/v1/register", host + json + "Content-Length\t: 12\r\n")},
        {"a space inside a name", put("/api/v1/register", host + json + length + "X Y: 1\r\n")},
        {"Host twice", put("/api/v1/register", host + host + json + length)},
        {"Host twice, differing", put("/api/v1/register", host + "Host: evil.example\r\n" + json + length)},
        {"Host twice on a read", "GET /api/v1/register HTTP/1.1\r\n" + host + "host: 127.0.0.1\r\n\r\n"},
        {"Origin twice", put("/api/v1/register", host + "Origin: http://127.0.0.1:" + std::to_string(port) +
                                                     "\r\nOrigin: http://evil.example\r\n" + json + length)},
        {"Authorization twice",
         put("/api/v1/register",
             host + "Authorization: Bearer a\r\nAuthorization: Bearer b\r\n" + json + length)},
        {"Content-Length twice, equal", put("/api/v1/register", host + json + length + length)},
        {"Content-Type twice",
         put("/api/v1/register", host + json + "Content-Type: text/plain\r\n" + length)},
        {"an escaped NUL in the path", put("/api/v1/register%00x", host + json + length)},
        {"an escaped NUL ending the path", put("/api/v1/register%00", host + json + length)},
        {"a NUL in the path", put("/api/v1/register" + nul + "x", host + json + length)},
        {"a NUL ending the path", put("/api/v1/register" + nul, host + json + length)},
        {"a NUL in the page's path", "GET /index.html" + nul + ".x HTTP/1.1\r\n" + host + "\r\n"},
    };
    for (const Framing& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [reply, closed] = onClient([&] { return exchangeAndClose(port, c.request); });
        EXPECT_EQ(reply.status, 400) << reply.body;
        EXPECT_EQ(reply.header("connection"), "close");
        EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
        EXPECT_TRUE(closed) << "the connection stayed open after the refusal";
        EXPECT_TRUE(line->latches.empty());
        EXPECT_EQ(service->state().seq, 0u);
    }
    // The same requests framed soundly are taken, and their connection kept.
    const auto [sound, closed] =
        onClient([&] { return exchangeAndClose(port, put("/api/v1/register", host + json + length)); });
    EXPECT_EQ(sound.status, 200);
    EXPECT_FALSE(closed);
    EXPECT_EQ(line->latches.size(), 1u);
}

TEST_F(HttpTest, TheLibrarysLogHasNoWarningOfItsOwnOptions)
{
    HttpServer::Options options;
    options.verbose = true;
    start(options);
    EXPECT_EQ(call("GET", "/api/v1/register").status, 200);
    ASSERT_FALSE(logged.empty());
    for (const std::string& l : logged)
        EXPECT_EQ(l.find("option"), std::string::npos) << l;
}
