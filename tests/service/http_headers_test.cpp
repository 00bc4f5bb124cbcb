// The headers every answer carries: nothing is sniffed as another type; and the page, its
// files and the icon may not be framed by another site, load nothing from elsewhere and
// name themselves to no one.
#include "tests/service/http_fixture.h"

#include <regex>

namespace {

const std::string kJson = "application/json; charset=utf-8";

struct Route {
    const char* name;
    std::string request;  // "$" stands for the listening port
    int status;
    std::string type;  // the Content-Type
    bool page;         // the page's own headers too
};

std::string withPort(std::string text, std::uint16_t port)
{
    for (std::size_t at; (at = text.find('$')) != std::string::npos;)
        text.replace(at, 1, std::to_string(port));
    return text;
}

TestHttp::Reply headOf(std::uint16_t port, const std::string& request)
{
    const int fd = TestHttp::connectTo(port, 5);
    std::string buffer;
    TestHttp::sendAll(fd, request);
    TestHttp::Reply r = TestHttp::readReply(fd, buffer, request.find("/events") == std::string::npos);
    ::close(fd);
    return r;
}

}  // namespace

TEST_F(HttpTest, EveryAnswerCarriesItsSafetyHeaders)
{
    start();
    const std::string host = "Host: 127.0.0.1:$\r\n";
    const std::string json = "Content-Type: application/json\r\n";
    const std::string js = "text/javascript; charset=utf-8", html = "text/html; charset=utf-8";
    const std::vector<Route> routes = {
        {"a read", "GET /api/v1/register HTTP/1.1\r\n" + host + "\r\n", 200, kJson, false},
        {"a PUT",
         "PUT /api/v1/register HTTP/1.1\r\n" + host + json + "Content-Length: 12\r\n\r\n{\"value\": 1}", 200,
         kJson, false},
        {"a PATCH",
         "PATCH /api/v1/register HTTP/1.1\r\n" + host + json + "Content-Length: 12\r\n\r\n{\"set\": [1]}",
         200, kJson, false},
        {"the events", "GET /api/v1/events HTTP/1.1\r\n" + host + "\r\n", 200, "text/event-stream", false},
        {"bad JSON", "PUT /api/v1/register HTTP/1.1\r\n" + host + json + "Content-Length: 1\r\n\r\n{", 400,
         kJson, false},
        {"bad framing", "GET /api/v1/register HTTP/1.1\r\n" + host + host + "\r\n", 400, kJson, false},
        {"a foreign Origin",
         "PUT /api/v1/register HTTP/1.1\r\n" + host + "Origin: http://evil.example\r\n" + json +
             "Content-Length: 12\r\n\r\n{\"value\": 1}",
         403, kJson, false},
        {"no such page", "GET /nothing HTTP/1.1\r\n" + host + "\r\n", 404, kJson, false},
        {"a page not to be changed", "DELETE / HTTP/1.1\r\n" + host + "\r\n", 405, kJson, false},
        {"a form's type",
         "PUT /api/v1/register HTTP/1.1\r\n" + host +
             "Content-Type: text/plain\r\nContent-Length: 12\r\n\r\n{\"value\": 1}",
         415, kJson, false},
        {"a foreign Host", "GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n", 421, kJson, false},
        {"the page", "GET / HTTP/1.1\r\n" + host + "\r\n", 200, html, true},
        {"the page by name", "GET /index.html HTTP/1.1\r\n" + host + "\r\n", 200, html, true},
        {"its script", "GET /page.js HTTP/1.1\r\n" + host + "\r\n", 200, js, true},
        {"its style", "GET /page.css HTTP/1.1\r\n" + host + "\r\n", 200, "text/css; charset=utf-8", true},
        {"its icon", "GET /favicon.png HTTP/1.1\r\n" + host + "\r\n", 200, "image/png", true},
        {"the icon browsers ask for", "GET /favicon.ico HTTP/1.1\r\n" + host + "\r\n", 200, "image/png",
         true},
    };
    for (const Route& route : routes) {
        SCOPED_TRACE(route.name);
        const TestHttp::Reply r = onClient([&] { return headOf(port, withPort(route.request, port)); });
        EXPECT_EQ(r.status, route.status) << r.body;
        EXPECT_EQ(r.header("content-type"), route.type);
        EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
        if (!route.page)
            continue;
        EXPECT_EQ(r.header("x-frame-options"), "DENY");
        EXPECT_EQ(r.header("referrer-policy"), "no-referrer");
        const std::string policy = r.header("content-security-policy");
        EXPECT_NE(policy.find("default-src 'self'"), std::string::npos) << policy;
        EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos) << policy;
        if (route.type == "image/png") {
            EXPECT_EQ(r.body.substr(0, 8), "\x89PNG\r\n\x1a\n");
        }
    }
}

// default-src 'self' lets nothing inline run or style the page: all of it is in its files.
TEST_F(HttpTest, ThePageHoldsNothingInline)
{
    start();
    const TestHttp::Reply page = call("GET", "/");
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.body.find("<style"), std::string::npos);
    EXPECT_FALSE(std::regex_search(page.body, std::regex(R"(<script(?![^>]*\bsrc=))", std::regex::icase)))
        << "an inline script";
    EXPECT_FALSE(std::regex_search(page.body, std::regex(R"(\s(on[a-z]+|style)\s*=)", std::regex::icase)))
        << "an inline handler or style";
}
