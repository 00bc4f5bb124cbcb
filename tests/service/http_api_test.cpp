// The HTTP API over the simulated register: each call and each error, what latched for
// it, that a change is answered after its own latch, the events stream, and order under
// many clients at once.
#include "tests/service/http_fixture.h"

#include <algorithm>
#include <QJsonArray>
#include <random>

namespace {

using TestHttp::Reply;

// A table of raw requests runs one after another against a single server, with a model of the
// value and seq carried from row to row, so the order of the rows matters. The later tests drive
// the same register from threads of their own, through event streams and kept-alive connections.
// What the clients were told is then set against what the simulated line latched. The two are tied
// together by seq, which counts latches, and by comparing the time a reply arrived with the time
// of its latch.
constexpr const char* kToken = "api-token-7f3a";
constexpr const char* kJson = "application/json; charset=utf-8";

// Bit flags, so a row could combine several; requestFor tests them with &, and the table loop
// reads Offline to pull the port first.
enum Shape : unsigned {
    Plain = 0,
    NoToken = 1,     // no Authorization header
    WrongToken = 2,  // Bearer with another token
    NoType = 4,      // no Content-Type
    Chunked = 8,     // the body chunked, without Content-Length
    Offline = 16,    // sent while the port is away
};

// One row of the table, filled by position. An empty latched differs from 0, which is a value the
// register can hold: empty demands that the line stays untouched, on a 200 as well as on an error.
struct Call {
    const char* name;
    std::string method, path, body;
    std::string headers;  // more headers, each with its CRLF
    unsigned shape;
    int status;
    std::string says;            // in the error text, or in the page
    std::optional<int> latched;  // the value the change latched; none when nothing may latch
};

// The object itself is the first level, so levels - 1 arrays go inside it: nested(32) holds 31
// opening brackets. Needs levels of at least 1, since the count becomes an unsigned string length.
std::string nested(int levels)
{
    // "deep" is no known field, so a body that passes the depth check still gets a 400, with
    // another text. That is how the 32 and 33 rows show on which side of the limit each falls.
    return "{\"value\": 1, \"deep\": " + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

// Builds the exact bytes to send. Defaults are left out wherever the row's own headers name them,
// so that a row can replace Host or Content-Type instead of sending it twice. The search is
// case-sensitive, so rows must spell the names as here.
std::string requestFor(const Call& c, std::uint16_t port)
{
    std::string r = c.method + " " + c.path + " HTTP/1.1\r\n";
    if (c.headers.find("Host:") == std::string::npos)
        r += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    // The wrong token has the right length and differs in its last character alone, so a
    // comparison of the length or of a prefix would let it through.
    if (!(c.shape & NoToken))
        r += std::string("Authorization: Bearer ") + (c.shape & WrongToken ? "api-token-7f3b" : kToken) +
             "\r\n";
    r += c.headers;
    // POST isn't counted as a change here, which is why its row brings its own type and a
    // Content-Length of 12, the size of its body.
    const bool changing = c.method == "PUT" || c.method == "PATCH";
    if (changing && !(c.shape & NoType) && c.headers.find("Content-Type") == std::string::npos)
        r += "Content-Type: application/json\r\n";
    // Returns before Content-Length is added, so the chunked request carries one kind of framing.
    if (c.shape & Chunked) {
        char size[16];
        // Chunk sizes are written in hexadecimal: the 12-byte body of the chunked row goes out as
        // "c". The chunk of size 0 after it ends the body.
        std::snprintf(size, sizeof size, "%zx", c.body.size());
        return r + "Transfer-Encoding: chunked\r\n\r\n" + size + "\r\n" + c.body + "\r\n0\r\n\r\n";
    }
    if (changing)
        r += "Content-Length: " + std::to_string(c.body.size()) + "\r\n";
    return r + "\r\n" + c.body;
}

}  // namespace

TEST_F(HttpTest, EachCallAndEachErrorWithWhatLatched)
{
    // Each transfer is held 30 ms: an answer sent before its latch would arrive inside it.
    HttpServer::Options options;
    // With a token set, the rows marked NoToken or WrongToken can tell which paths ask for one:
    // the page and a missing page answer without it, the register and the events refuse.
    options.token = kToken;
    start(options, std::chrono::milliseconds(30));
    const std::string put = "PUT", patch = "PATCH", get = "GET", reg = "/api/v1/register";
    // The rows share one register, so each change builds on the last. 165 is 0xA5; setting bits 0
    // and 3 makes 0xAD and clearing bit 5 leaves 0x8D; clearing bits 7 and 0 then leaves 0x0C. The
    // size limit is met from both sides: {"value": 7} is 12 bytes, padded with 4084 spaces to
    // 4096, and one space more gives the 413.
    const std::vector<Call> calls = {
        {"the page", get, "/", "", "", NoToken, 200, "<html", {}},
        {"the state before any latch", get, reg, "", "", Plain, 200, "", {}},
        {"a whole value", put, reg, R"({"value": 165})", "", Plain, 200, "", 165},
        {"bits set and cleared", patch, reg, R"({"set": [0, 3], "clear": [5]})", "", Plain, 200, "", 0x8D},
        {"bits cleared only", patch, reg, R"({"clear": [7, 0]})", "", Plain, 200, "", 0x0C},
        {"the highest value", put, reg, R"({"value": 255})", "", Plain, 200, "", 255},
        {"a charset beside the type", put, reg, R"({"value": 0})",
         "Content-Type: application/json; charset=utf-8\r\n", Plain, 200, "", 0},
        {"a body of exactly 4 KiB", put, reg, R"({"value": 7})" + std::string(4096 - 12, ' '), "", Plain, 200,
         "", 7},
        {"the state after them", get, reg, "", "", Plain, 200, "", {}},

        {"not JSON", put, reg, R"({"value": )", "", Plain, 400, "not JSON", {}},
        {"an empty body", put, reg, "", "", Plain, 400, "not JSON", {}},
        {"not an object", put, reg, "[165]", "", Plain, 400, "must be a JSON object", {}},
        {"an unknown field",
         put,
         reg,
         R"({"value": 1, "colour": 2})",
         "",
         Plain,
         400,
         "unknown field \"colour\"",
         {}},
        {"a PUT's field in a PATCH",
         patch,
         reg,
         R"({"value": 1})",
         "",
         Plain,
         400,
         "unknown field \"value\"",
         {}},
        {"no value", put, reg, "{}", "", Plain, 400, "must give \"value\"", {}},
        {"no bits", patch, reg, "{}", "", Plain, 400, "must give \"set\", \"clear\"", {}},
        {"a value too big",
         put,
         reg,
         R"({"value": 256})",
         "",
         Plain,
         400,
         "256 is out of range: 0 to 255",
         {}},
        {"a value below zero", put, reg, R"({"value": -1})", "", Plain, 400, "out of range", {}},
        {"a value beyond 64 bits",
         put,
         reg,
         R"({"value": 18446744073709551616})",
         "",
         Plain,
         400,
         "out of range",
         {}},
        {"a bit past the last",
         patch,
         reg,
         R"({"set": [8]})",
         "",
         Plain,
         400,
         "8 is out of range: 0 to 7",
         {}},
        {"a bit both set and cleared",
         patch,
         reg,
         R"({"set": [2], "clear": [2]})",
         "",
         Plain,
         400,
         "bit 2 is both set and cleared",
         {}},
        {"a key twice",
         put,
         reg,
         R"({"value": 1, "value": 2})",
         "",
         Plain,
         400,
         "\"value\" is given twice",
         {}},
        {"a key twice, once escaped",
         put,
         reg,
         R"({"value": 1, "valu\u0065": 2})",
         "",
         Plain,
         400,
         "given twice",
         {}},
        {"a float", put, reg, R"({"value": 1.0})", "", Plain, 400, "must be an integer, not 1.0", {}},
        {"an exponent", put, reg, R"({"value": 1e2})", "", Plain, 400, "must be an integer", {}},
        {"a boolean", put, reg, R"({"value": true})", "", Plain, 400, "must be a number, not true", {}},
        {"a string", put, reg, R"({"value": "165"})", "", Plain, 400, "must be a number, not a string", {}},
        {"null", put, reg, R"({"value": null})", "", Plain, 400, "must be a number, not null", {}},
        {"a boolean bit", patch, reg, R"({"set": [true]})", "", Plain, 400, "must be a number", {}},
        {"a string bit",
         patch,
         reg,
         R"({"clear": ["1"]})",
         "",
         Plain,
         400,
         "must be a number, not a string",
         {}},
        {"bits not in a list", patch, reg, R"({"set": 1})", "", Plain, 400, "must be a list", {}},
        {"32 levels", put, reg, nested(32), "", Plain, 400, "unknown field \"deep\"", {}},
        {"33 levels", put, reg, nested(33), "", Plain, 400, "nests deeper than 32 levels", {}},

        {"no token", get, reg, "", "", NoToken, 401, "Authorization: Bearer", {}},
        {"a wrong token", put, reg, R"({"value": 1})", "", WrongToken, 401, "Authorization: Bearer", {}},
        {"the events without a token", get, "/api/v1/events", "", "", NoToken, 401, "Authorization", {}},
        {"a foreign Origin",
         put,
         reg,
         R"({"value": 1})",
         "Origin: http://evil.example\r\n",
         Plain,
         403,
         "own page",
         {}},
        {"no such page", get, "/nothing.html", "", "", NoToken, 404, "no such page: /nothing.html", {}},
        {"no such call", get, "/api/v1/registers", "", "", Plain, 404, "no such page", {}},
        {"out of the page's folder", get, "/../page/index.html", "", "", NoToken, 404, "no such page", {}},
        {"a method the register does not take", "DELETE", reg, "", "", Plain, 405, "GET, PUT and PATCH", {}},
        {"POST",
         "POST",
         reg,
         R"({"value": 1})",
         "Content-Type: application/json\r\nContent-Length: 12\r\n",
         Plain,
         405,
         "GET, PUT and PATCH",
         {}},
        {"a change to the events", put, "/api/v1/events", R"({"value": 1})", "", Plain, 405, "only read", {}},
        {"a change to the page", put, "/", R"({"value": 1})", "", NoToken, 405, "only read", {}},
        {"a chunked body", put, reg, R"({"value": 1})", "", Chunked, 411, "Content-Length", {}},
        {"a body over 4 KiB",
         put,
         reg,
         R"({"value": 1})" + std::string(4097 - 12, ' '),
         "",
         Plain,
         413,
         "over 4 KiB",
         {}},
        {"not sent as JSON",
         put,
         reg,
         R"({"value": 1})",
         "Content-Type: text/plain\r\n",
         Plain,
         415,
         "application/json",
         {}},
        {"no content type", patch, reg, R"({"set": [1]})", "", NoType, 415, "application/json", {}},
        {"a foreign Host",
         get,
         reg,
         "",
         "Host: evil.example\r\n",
         Plain,
         421,
         "the Host header must name",
         {}},
        {"offline", put, reg, R"({"value": 1})", "", Offline, 503, "offline", {}},
        {"the state offline", get, reg, "", "", Offline, 200, "", {}},
    };

    // Empty until the first latch, which is when the state must show null. After the six changes
    // at the top of the table it stays 7 to the end.
    std::optional<int> value;  // what the register holds
    std::uint64_t seq = 0;
    for (const Call& c : calls) {
        SCOPED_TRACE(c.name);
        if (c.shape & Offline) {
            unplug();
        }
        // Taken after unplug and before the call, so the difference is what this request alone
        // caused.
        const std::size_t before = line->latches.size();
        const Reply r = call(requestFor(c, port));
        QCoreApplication::processEvents();  // a change wrongly queued would start here

        EXPECT_EQ(r.status, c.status) << r.body;
        const QJsonObject body = jsonOf(r.body);
        // The page is HTML, so this row ends here, before the checks on JSON bodies and latches. A
        // PUT to the same path does go through them, because its refusal is a JSON error.
        if (c.path == "/" && c.method == "GET") {
            EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
            EXPECT_NE(r.body.find(c.says), std::string::npos);
            continue;
        }
        EXPECT_EQ(r.header("content-type"), kJson);
        if (c.status == 200) {
            const bool online = !(c.shape & Offline);
            // The expected state: the value this row latched, else the last one latched, else
            // null. A change must already be counted in its own answer, so the first PUT expects
            // seq 1. The cast is there because QJsonValue has no constructor for unsigned 64-bit
            // numbers.
            const QJsonObject state{{"port", "/dev/ttyUSB0"},
                                    {"bits", 8},
                                    {"value", c.latched ? QJsonValue(*c.latched)
                                              : value   ? QJsonValue(*value)
                                                        : QJsonValue()},
                                    {"online", online},
                                    {"seq", static_cast<qint64>(seq + (c.latched ? 1 : 0))}};
            // take removes a field as it returns it. What is left must equal the expected state
            // exactly, so a new field in the answer fails the comparison below until it is taken
            // here too.
            QJsonObject plain = body;
            EXPECT_EQ(plain.take("outputs").toArray().size(), 8) << r.body;  // every bit a plain switch
            EXPECT_EQ(plain.take("interlocks").toArray().size(), 0) << r.body;
            EXPECT_EQ(plain.take("speed"), QJsonValue(115200)) << r.body;
            EXPECT_EQ(plain.take("saved"), QJsonValue(true)) << r.body;
            // Who asked for the last change: this client, over loopback, so by its address.
            const QJsonValue by = plain.take("by");
            // A missing "by" comes out of take as undefined and is accepted.
            EXPECT_TRUE(by.isUndefined() || by.toString().startsWith("HTTP 127.0.0.1") ||
                        by == "the start value")
                << r.body;
            EXPECT_EQ(plain, state) << r.body;
        } else {
            // An error body has this one field, so no part of the state comes with a refusal.
            EXPECT_EQ(body.keys(), QStringList{"error"}) << r.body;
            EXPECT_NE(body["error"].toString().toStdString().find(c.says), std::string::npos) << r.body;
        }
        if (c.status == 401) {
            EXPECT_EQ(r.header("www-authenticate"), "Bearer");
        }
        if (c.status == 405) {
            EXPECT_NE(r.header("allow").find("GET"), std::string::npos);
        }

        // The count is asserted first, so a missing latch ends the test before back() is read as
        // if it were this row's.
        if (c.latched) {
            ASSERT_EQ(line->latches.size(), before + 1) << "one transfer per change";
            EXPECT_EQ(line->values().back(), *c.latched);
            // The reply is stamped once its last byte has been read, and the 30 ms hold makes an
            // early answer plainly earlier than the latch.
            EXPECT_GT(r.at, line->latches.back().at) << "answered before DTR fell";
            EXPECT_EQ(body["value"].toInt(), *c.latched);
            value = c.latched;
            ++seq;
        } else {
            // The message is evaluated only when the check fails, so back() isn't called on the
            // empty list of the first rows.
            EXPECT_EQ(line->latches.size(), before) << "latched " << line->values().back();
        }
        // Each offline row unplugs and replugs for itself. The resend counts as a latch and moves
        // seq without any request, so the model takes seq from the service again. The -1 matches
        // no register value, should nothing have been latched yet.
        if (c.shape & Offline) {
            // Nothing was queued: coming back sends the last value again, and only it.
            replug();
            ASSERT_EQ(line->latches.size(), before + 1);
            EXPECT_EQ(line->values().back(), value.value_or(-1));
            seq = service->state().seq;
        }
    }
    // The loop above sent the right token in most rows and a near miss in one; the log lines
    // gathered meanwhile must not hold the right one.
    for (const std::string& l : logged)
        EXPECT_EQ(l.find(kToken), std::string::npos) << l;
}

// The stream: the state at connect, then after every latch and every change of online,
// to each client; one that hangs up leaves the others served.
TEST_F(HttpTest, TheEventsStreamCarriesEachLatchAndOnlineChange)
{
    start();
    struct Events {
        Reply head;
        std::vector<QJsonObject> states;
    };
    // Reads n events; ready tells the test the head and first event have come.
    const auto listen = [this](std::size_t n, std::promise<void>* ready) {
        // Runs on a client thread. It returns after n states, or sooner if the stream ends or
        // nothing arrives for 5 seconds, so a missing event shows up as a short list and not as a
        // hang.
        Events e;
        const int fd = TestHttp::connectTo(port, 5);
        std::string buffer, data;
        TestHttp::sendAll(fd, TestHttp::request("GET", "/api/v1/events", port));
        // Reads the head alone: a stream gives no length, and reading its body here would wait for
        // the server to close. Bytes that came along with the head stay in buffer for readChunk.
        e.head = TestHttp::readReply(fd, buffer, false);
        bool first = true;
        while (e.states.size() < n && TestHttp::readChunk(fd, buffer, data)) {
            // A blank line ends an event. Chunks are gathered in data first, so an event split
            // over two chunks is still read whole, and one chunk may yield several. The erase is
            // the loop's own step, so it also runs after a continue.
            for (std::size_t end; (end = data.find("\n\n")) != std::string::npos; data.erase(0, end + 2)) {
                const std::string event = data.substr(0, end);
                // The stream starts with the time a client waits before it comes back.
                if (std::exchange(first, false)) {
                    EXPECT_EQ(event, "retry: 2000");
                    continue;
                }
                // Each event's id is its state's seq.
                const std::size_t at = event.find("\nevent: state\ndata: ");
                // An event reads "id: 1", "event: state", "data: {...}", a line each. The marker
                // searched for is 20 characters long, hence at + 20 for the JSON; the id lies
                // between the 4 characters of "id: " and at.
                EXPECT_TRUE(event.starts_with("id: ") && at != std::string::npos) << event;
                if (!event.starts_with("id: ") || at == std::string::npos)
                    continue;
                e.states.push_back(jsonOf(event.substr(at + 20)));
                EXPECT_EQ(event.substr(4, at - 4), std::to_string(e.states.back()["seq"].toInt())) << event;
                // The list only grows, so its size is 1 a single time; setting a promise twice
                // would throw.
                if (e.states.size() == 1 && ready)
                    ready->set_value();
            }
        }
        ::close(fd);
        return e;
    };
    // Declared before the async futures on purpose. Those are destroyed first, and their
    // destructors wait for the threads, so no listener can set a promise that is already gone.
    std::promise<void> readyA, readyB, readyGone;
    std::future<void> a = readyA.get_future(), b = readyB.get_future(), g = readyGone.get_future();
    // Five states: the one at connect, two changes, offline, and online again.
    auto whole = std::async(std::launch::async, listen, 5, &readyA);
    auto another = std::async(std::launch::async, listen, 5, &readyB);
    auto gone = std::async(std::launch::async, listen, 1, &readyGone);  // hangs up after the first
    // All three must have their first event before anything changes. A stream that connected after
    // the PUT would open with 90 instead of null and then come up one state short.
    await(a), await(b), await(g);
    await(gone);

    // 90 is 0x5A with bit 0 clear, so the PATCH makes it 91. Replugging latches 91 once more,
    // which is why the last state has seq 3 with an unchanged value.
    EXPECT_EQ(call("PUT", "/api/v1/register", R"({"value": 90})").status, 200);
    EXPECT_EQ(call("PATCH", "/api/v1/register", R"({"set": [0]})").status, 200);
    unplug();
    replug();
    const Events seen = await(whole);
    EXPECT_EQ(seen.head.status, 200);
    EXPECT_EQ(seen.head.headers.at("content-type"), "text/event-stream");
    const auto show = [](const QJsonObject& s) {
        return (s["online"].toBool() ? "online " : "offline ") +
               (s["value"].isNull() ? std::string("null") : std::to_string(s["value"].toInt())) + " seq " +
               std::to_string(s["seq"].toInt());
    };
    std::vector<std::string> shown;
    for (const QJsonObject& s : seen.states)
        shown.push_back(show(s));
    // Back online once the last value is on the wire again: told once, with its latch counted.
    EXPECT_EQ(shown, (std::vector<std::string>{"online null seq 0", "online 90 seq 1", "online 91 seq 2",
                                               "offline 91 seq 2", "online 91 seq 3"}));
    const Events other = await(another);
    ASSERT_EQ(other.states.size(), 5u);
    EXPECT_EQ(other.states, seen.states);
    // One listener has hung up in the meantime; the server still answers.
    EXPECT_EQ(call("GET", "/api/v1/register").status, 200);
}

// Sixteen clients at once, each on its own kept-alive connection: the register latches
// every change once, in the order the answers' seq gives, and a PATCH works on the value
// latched just before it.
TEST_F(HttpTest, ChangesFromManyClientsLatchOneAtATimeInTheOrderOfTheirSeq)
{
    // Each transfer lasts a millisecond, as at 115200 baud: the others queue meanwhile.
    start({}, std::chrono::milliseconds(1));
    // 400 changes in all, the number that latches, answers and the final seq must each come to.
    constexpr int kClients = 16, kEach = 25;
    struct Answer {
        int client;
        bool patch;
        // For a PATCH, set and clear are bit numbers; for a PUT, set holds the whole value and
        // clear means nothing.
        int set, clear, status;
        std::uint64_t seq;
        int value;
        TestHttp::Clock::time_point at;
    };
    const auto client = [this](int id) {
        std::vector<Answer> answers;
        // Seeded with the client's number, so each client sends the same requests on every run.
        // Only the way the clients interleave differs.
        std::mt19937 random(static_cast<unsigned>(id));
        const int fd = TestHttp::connectTo(port);
        std::string buffer;
        for (int i = 0; i < kEach; ++i) {
            // Braces evaluate their items from left to right, which keeps the random draws in a
            // fixed order.
            Answer a{id,
                     random() % 2 == 0,
                     static_cast<int>(random() % 8),
                     static_cast<int>(random() % 8),
                     0,
                     0,
                     0,
                     {}};
            // The same bit in both lists would be refused with a 400, so clear moves on to the
            // next bit, from 7 round to 0.
            if (a.set == a.clear)
                a.clear = (a.clear + 1) % 8;
            const int value = static_cast<int>(random() % 256);
            const std::string body = a.patch ? R"({"set": [)" + std::to_string(a.set) + R"(], "clear": [)" +
                                                   std::to_string(a.clear) + "]}"
                                             : R"({"value": )" + std::to_string(value) + "}";
            if (!a.patch)
                a.set = value;
            TestHttp::sendAll(fd,
                              TestHttp::request(a.patch ? "PATCH" : "PUT", "/api/v1/register", port, body));
            // The reply is read before the next request goes out, so a client has one change under
            // way at a time. That is what lets its answers be checked for rising seq.
            const Reply r = TestHttp::readReply(fd, buffer);
            const QJsonObject state = jsonOf(r.body);
            a.status = r.status;
            a.seq = static_cast<std::uint64_t>(state["seq"].toInteger());
            // A body without a value gives -1, which can't equal anything latched.
            a.value = state["value"].toInt(-1);
            a.at = r.at;
            answers.push_back(a);
        }
        ::close(fd);
        return answers;
    };
    std::vector<std::future<std::vector<Answer>>> clients;
    for (int id = 0; id < kClients; ++id)
        clients.push_back(std::async(std::launch::async, client, id));
    std::vector<Answer> all;
    for (auto& f : clients) {
        const std::vector<Answer> mine = await(f);
        // Checked for each client before the answers are merged, because the sort below would hide
        // a wrong order.
        for (std::size_t i = 1; i < mine.size(); ++i)
            EXPECT_GT(mine[i].seq, mine[i - 1].seq) << "a client's changes applied out of its order";
        all.insert(all.end(), mine.begin(), mine.end());
    }

    // A client records an answer even for a failed exchange, so this holds unless the loop is cut
    // short; failures show in the status check below.
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kClients * kEach));
    std::sort(all.begin(), all.end(), [](const Answer& x, const Answer& y) { return x.seq < y.seq; });
    // Also keeps the indexing below within bounds, as values and latches are read by the same i as
    // the answers.
    ASSERT_EQ(line->latches.size(), all.size()) << "a change lost or latched twice";
    const std::vector<int> values = line->values();
    // If the first change is a PATCH, its untouched bits are expected to be 0, though nothing has
    // been latched yet.
    int before = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        const Answer& a = all[i];
        SCOPED_TRACE("client " + std::to_string(a.client) + ", seq " + std::to_string(a.seq));
        ASSERT_EQ(a.status, 200);
        // With the answers sorted, the seqs must run 1, 2, 3 up to 400. The latch at index i then
        // belongs to the answer with seq i + 1.
        ASSERT_EQ(a.seq, i + 1) << "two answers with one seq, or one missing";
        EXPECT_EQ(values[i], a.value);
        // Replays the change on the value latched just before: from 90, setting bit 0 and clearing
        // bit 1 gives 91, then 89. A PATCH worked out from an older value would differ here.
        EXPECT_EQ(a.value, a.patch ? ((before | (1 << a.set)) & ~(1 << a.clear)) : a.set);
        EXPECT_GT(a.at, line->latches[i].at);
        before = a.value;
    }
    EXPECT_EQ(service->state().seq, all.size());
}

// One kept-alive connection carries call after call, a refused one among them, as the
// page's and a script's do.
TEST_F(HttpTest, AKeptAliveConnectionCarriesOneCallAfterAnother)
{
    start();
    // Built after start, since the port goes into each Host header. The two refused calls in the
    // middle, 1.5 and the missing page, must leave both the connection and the register as they
    // were.
    const std::vector<std::string> requests = {
        TestHttp::request("GET", "/api/v1/register", port),
        TestHttp::request("PUT", "/api/v1/register", port, R"({"value": 17})"),
        TestHttp::request("GET", "/", port),
        TestHttp::request("PUT", "/api/v1/register", port, R"({"value": 1.5})"),
        TestHttp::request("GET", "/nothing", port),
        TestHttp::request("PATCH", "/api/v1/register", port, R"({"set": [1]})"),
        TestHttp::request("GET", "/api/v1/register", port),
    };
    const auto replies = onClient([&] {
        std::vector<Reply> out;
        const int fd = TestHttp::connectTo(port);
        // Shared by all the replies: bytes read past the end of one belong to the next and would
        // be lost with a buffer for each.
        std::string buffer;
        for (const std::string& r : requests)
            if (TestHttp::sendAll(fd, r))
                out.push_back(TestHttp::readReply(fd, buffer));
        ::close(fd);
        return out;
    });
    std::vector<int> statuses;
    for (const Reply& r : replies) {
        statuses.push_back(r.status);
        // A refusal must not announce a close either, or a client would drop the connection the
        // next call needs.
        EXPECT_NE(r.header("connection"), "close");
    }
    EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200, 400, 404, 200, 200}));
    // A failed send adds no reply, so the count is made sure of before back() is read.
    ASSERT_EQ(replies.size(), requests.size());
    // 17 from the PUT with bit 1 set by the PATCH is 19; the refused 1.5 left no trace.
    EXPECT_EQ(jsonOf(replies.back().body)["value"].toInt(), 19);
}
