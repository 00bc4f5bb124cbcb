// A request whose framing could be read two ways (by this server and by a proxy in front)
// is refused with one 400 and its connection closed, so that nothing after it is taken as a
// request of its own: a header given twice, a control byte in the head (a NUL that cuts a
// value short, a CR or LF alone), a Content-Length that is not one number. And the
// library's own log starts clean.
#include "tests/service/http_fixture.h"

namespace {

struct Framing {
    const char* name;
    std::string request;
    int status = 400;
};

// The reply, and whether the server closed the connection after it with nothing more sent.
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
        // A NUL cut the value short: Host read as this server while a proxy saw another.
        {"a NUL in Host", put("/api/v1/register",
                              "Host: 127.0.0.1:" + std::to_string(port) + nul + ".evil\r\n" + json + length)},
        {"a NUL ending Host",
         put("/api/v1/register", "Host: 127.0.0.1:" + std::to_string(port) + nul + "\r\n" + json + length)},
        {"a NUL in Authorization",
         put("/api/v1/register", host + "Authorization: Bearer a" + nul + "junk\r\n" + json + length)},
        {"a NUL in the last header",
         put("/api/v1/register", host + json + length + "X-A: 1" + nul + "2\r\n")},
        {"a NUL in a read's header",
         "GET /api/v1/register HTTP/1.1\r\n" + host + "X-A: 1" + nul + "2\r\n\r\n"},
        {"a CR alone in a value", put("/api/v1/register", host + json + "X-A: 1\r2\r\n" + length)},
        {"an LF alone ending a header", put("/api/v1/register", host + json + "X-A: 1\n" + length)},
        {"an LF alone ending the request line",
         "PUT /api/v1/register HTTP/1.1\n" + host + json + length + "\r\n" + body},
        {"an LF alone ending the head",
         "PUT /api/v1/register HTTP/1.1\r\n" + host + json + length + "\n" + body},
        {"a bell in a value", put("/api/v1/register", host + json + "X-A: 1\a2\r\n" + length)},
        {"an escape in a value", put("/api/v1/register", host + json + "X-A: \x1b[2J\r\n" + length)},
        {"a DEL in a value", put("/api/v1/register", host + json + "X-A: 1\x7f\r\n" + length)},
        {"a folded header", put("/api/v1/register", host + json + "X-A: 1\r\n 2\r\n" + length)},
        // The library refuses these itself, before any answer is asked for: the answer is still
        // the API's own and only one, never the library's page behind a second status line.
        {"Content-Length -1", put("/api/v1/register", host + json + "Content-Length: -1\r\n")},
        {"Content-Length +12", put("/api/v1/register", host + json + "Content-Length: +12\r\n")},
        {"Content-Length 12, 12", put("/api/v1/register", host + json + "Content-Length: 12, 12\r\n")},
        {"Content-Length 1e20", put("/api/v1/register", host + json + "Content-Length: 1e20\r\n")},
        {"Content-Length 0x0c", put("/api/v1/register", host + json + "Content-Length: 0x0c\r\n")},
        {"Content-Length on a read",
         "GET /api/v1/register HTTP/1.1\r\n" + host + "Content-Length: -1\r\n\r\n"},
        {"Content-Length past 64 bits",
         put("/api/v1/register", host + json + "Content-Length: 99999999999999999999999\r\n"), 413},
    };
    for (const Framing& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [reply, closed] = onClient([&] { return exchangeAndClose(port, c.request); });
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_EQ(reply.header("connection"), "close");
        EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
        EXPECT_EQ(reply.header("content-type"), "application/json; charset=utf-8");
        EXPECT_TRUE(jsonOf(reply.body).contains("error")) << reply.body;
        EXPECT_TRUE(closed) << "the connection stayed open after the refusal, or more than one answer came";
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

// A NUL in a header's name the library refuses itself, with its own 400: the connection ends
// there all the same, nothing latched.
TEST_F(HttpTest, ANulInAHeaderNameIsRefusedAndEndsTheConnection)
{
    start();
    const std::string request = "PUT /api/v1/register HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nContent-Type: application/json\r\nX-A" + std::string(1, '\0') +
                                "b: 1\r\nContent-Length: 12\r\n\r\n{\"value\": 1}";
    const auto [reply, closed] = onClient([&] { return exchangeAndClose(port, request); });
    EXPECT_EQ(reply.status, 400);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(line->latches.empty());
}

// With a token asked for, a NUL after it once passed as the token itself.
TEST_F(HttpTest, ANulAfterTheTokenIsRefused)
{
    HttpServer::Options options;
    options.token = "framing-test-token-0123456789";
    start(options);
    const std::string head =
        "PUT /api/v1/register HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nContent-Type: application/json\r\nContent-Length: 12\r\nAuthorization: Bearer " + options.token;
    const auto [cut, closed] = onClient(
        [&] { return exchangeAndClose(port, head + std::string(1, '\0') + "junk\r\n\r\n{\"value\": 1}"); });
    EXPECT_EQ(cut.status, 400) << cut.body;
    EXPECT_TRUE(closed);
    EXPECT_TRUE(line->latches.empty());
    EXPECT_EQ(onClient([&] { return exchangeAndClose(port, head + "\r\n\r\n{\"value\": 1}"); }).first.status,
              200);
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
