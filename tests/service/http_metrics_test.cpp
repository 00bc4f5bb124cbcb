// GET /metrics over HTTP: the text follows the register and counts every answer, under the
// API's token and Host rules.
#include "tests/service/http_fixture.h"
#include "tests/service/metrics_text.h"

namespace {

constexpr const char* kToken = "Tok-metrics-7c1e";

struct MetricsTest : HttpTest {
    MetricsText scrape(const std::string& headers = "")
    {
        const TestHttp::Reply r = call("GET", "/metrics", "", headers);
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
        MetricsText text = MetricsText::parse(r.body);
        for (const std::string& fault : text.faults)
            ADD_FAILURE() << fault;
        return text;
    }
    void expectOutputs(const MetricsText& m, int value)
    {
        for (int bit = 0; bit < 8; ++bit) {
            const std::string b = std::to_string(bit);
            EXPECT_EQ(m["tavolin_output_on{bit=\"" + b + "\",name=\"Bit " + b + "\"}"], (value >> bit) & 1)
                << "bit " << bit << " of " << value;
        }
    }
};

}  // namespace

TEST_F(MetricsTest, TheTextFollowsTheRegisterAndCountsEveryAnswer)
{
    HttpServer::Options options;
    options.metrics = &metrics;
    start(options);
    const MetricsText first = scrape();
    EXPECT_EQ(first["tavolin_online"], 1);
    EXPECT_EQ(first["tavolin_latches_total"], 0);
    EXPECT_FALSE(first.has("tavolin_output_on{bit=\"0\",name=\"Bit 0\"}")) << "nothing latched yet";

    double latches = 0;
    for (const int value : {165, 0x0F}) {
        ASSERT_EQ(call("PUT", "/api/v1/register", "{\"value\": " + std::to_string(value) + "}").status, 200);
        const MetricsText m = scrape();
        EXPECT_EQ(m["tavolin_latches_total"], ++latches);
        EXPECT_EQ(m["tavolin_transfer_seconds_count"], latches);
        EXPECT_EQ(m["tavolin_transfer_seconds_bucket{le=\"+Inf\"}"], latches);
        expectOutputs(m, value);
    }
    EXPECT_EQ(call("PUT", "/api/v1/register", "{\"value\": 1.5}").status, 400);
    EXPECT_EQ(call("GET", "/nothing-here").status, 404);
    unplug();
    EXPECT_EQ(call("PUT", "/api/v1/register", "{\"value\": 1}").status, 503);

    const MetricsText last = scrape();
    EXPECT_EQ(last["tavolin_online"], 0);
    expectOutputs(last, 0x0F);  // what was last latched, though the port is away
    // The first scrape is counted once answered; then two PUTs and two scrapes.
    EXPECT_EQ(last["tavolin_requests_total{code=\"200\"}"], 5);
    EXPECT_EQ(last["tavolin_requests_total{code=\"400\"}"], 1);
    EXPECT_EQ(last["tavolin_requests_total{code=\"404\"}"], 1);
    EXPECT_EQ(last["tavolin_requests_total{code=\"503\"}"], 1);
}

TEST_F(MetricsTest, UnderTheApisTokenAndHostRules)
{
    HttpServer::Options options;
    options.metrics = &metrics;
    options.token = kToken;
    start(options);
    const std::string auth = std::string("Authorization: Bearer ") + kToken + "\r\n";
    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    const Case cases[] = {
        {"no token", "GET /metrics HTTP/1.1\r\n" + host + "\r\n", 401},
        {"a wrong token", "GET /metrics HTTP/1.1\r\n" + host + "Authorization: Bearer guess\r\n\r\n", 401},
        {"the token", "GET /metrics HTTP/1.1\r\n" + host + auth + "\r\n", 200},
        // Closed after it: the reply's length is given, its body is not.
        {"HEAD with the token", "HEAD /metrics HTTP/1.1\r\n" + host + auth + "Connection: close\r\n\r\n",
         200},
        {"a foreign Host", "GET /metrics HTTP/1.1\r\nHost: rebound.example\r\n" + auth + "\r\n", 421},
        {"a change", "POST /metrics HTTP/1.1\r\n" + host + auth + "Content-Length: 0\r\n\r\n", 405},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TestHttp::Reply r = call(c.request);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status == 401) {
            EXPECT_EQ(r.body.find("tavolin_"), std::string::npos) << "nothing shown without the token";
        }
        if (c.status == 405) {
            EXPECT_EQ(r.header("allow"), "GET, HEAD");
        }
    }
    const MetricsText m = scrape(auth);
    EXPECT_EQ(m["tavolin_requests_total{code=\"401\"}"], 2);
    EXPECT_EQ(m["tavolin_requests_total{code=\"421\"}"], 1);
}

TEST_F(MetricsTest, AServerGivenNoMetricsHasNoSuchPage)
{
    start();
    EXPECT_EQ(call("GET", "/metrics").status, 404);
}
