// An idle event stream gets a comment every keep-alive interval (300 ms here, 15 s as
// shipped), so that a proxy's read timeout does not cut it; an event puts the next one off.
#include "tests/service/http_fixture.h"

using namespace std::chrono_literals;

namespace {

struct Block {
    std::string text;
    TestHttp::Clock::time_point at;
};

}  // namespace

TEST_F(HttpTest, AnIdleEventStreamGetsACommentEveryKeepAliveInterval)
{
    HttpServer::Options options;
    options.keepAlive = 300ms;
    start(options);
    std::promise<void> idled;
    std::future<void> idle = idled.get_future();
    auto reading = std::async(std::launch::async, [&] {
        std::vector<Block> blocks;
        const int fd = TestHttp::connectTo(port, 5);
        std::string buffer, data;
        TestHttp::sendAll(fd, TestHttp::request("GET", "/api/v1/events", port));
        TestHttp::readReply(fd, buffer, false);
        int comments = 0;
        // Two comments while idle, then the event, then one more comment.
        while (comments < 3 && TestHttp::readChunk(fd, buffer, data)) {
            for (std::size_t end; (end = data.find("\n\n")) != std::string::npos; data.erase(0, end + 2)) {
                blocks.push_back({data.substr(0, end), TestHttp::Clock::now()});
                if (blocks.back().text.starts_with(":") && ++comments == 2)
                    idled.set_value();
            }
        }
        ::close(fd);
        return blocks;
    });
    await(idle);
    EXPECT_EQ(call("PUT", "/api/v1/register", R"({"value": 5})").status, 200);
    const std::vector<Block> blocks = await(reading);

    std::vector<std::string> kinds;
    for (const Block& b : blocks)
        kinds.push_back(b.text.starts_with(":") ? "comment" : b.text.substr(0, b.text.find('\n')));
    ASSERT_EQ(kinds,
              (std::vector<std::string>{"retry: 2000", "id: 0", "comment", "comment", "id: 1", "comment"}));
    EXPECT_EQ(blocks[2].text, ": keep-alive");
    // Each comment comes one interval after whatever was sent last, not sooner, nor much later.
    for (const std::size_t i : {2, 3, 5}) {
        const auto gap =
            std::chrono::duration_cast<std::chrono::milliseconds>(blocks[i].at - blocks[i - 1].at);
        EXPECT_GE(gap, 250ms) << "block " << i;
        EXPECT_LT(gap, 900ms) << "block " << i;
    }
}
