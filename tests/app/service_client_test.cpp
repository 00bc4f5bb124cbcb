// The client of the service's API against servers that misbehave: each failure one clear
// sentence naming the socket or the URL, within the request's limit, never a hang.
#include "app/served_state_json.h"
#include "app/service_client.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// A folder of the test's own, removed at the end.
struct TempFolder {
    std::filesystem::path path = made();
    ~TempFolder() { std::filesystem::remove_all(path); }
    static std::filesystem::path made()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "tavolin-client-XXXXXX").string();
        return ::mkdtemp(pattern.data()) ? pattern : std::string();
    }
};

const std::string kState = R"({"port": "/dev/ttyUSB0", "bits": 8, "value": 165, "online": true, "seq": 3})";

std::string answer(int status, const std::string& reason, const std::string& body)
{
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// A server on a local socket or a loopback port that answers every request with the same
// bytes, then hangs up when told to; it records the requests it read.
class FakeServer {
public:
    FakeServer(std::string reply, bool hangUp, const std::filesystem::path& socket = {})
        : reply_(std::move(reply)), hangUp_(hangUp)
    {
        if (socket.empty()) {
            fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
            socklen_t size = sizeof address;
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
            url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
        } else {
            fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
            ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        }
        ::listen(fd_, 8);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeServer()
    {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }

    std::string url;
    std::atomic<int> connections{0}, requests{0};
    std::string lastRequest;

private:
    void serve()
    {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            ++connections;
            talk(client);
            ::close(client);
        }
    }
    void talk(int client)
    {
        std::string read;
        char buffer[4096];
        while (!stop_) {
            pollfd p{client, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const ssize_t n = ::read(client, buffer, sizeof buffer);
            if (n <= 0)
                return;
            read.append(buffer, static_cast<std::size_t>(n));
            const std::size_t end = read.find("\r\n\r\n");
            if (end == std::string::npos)
                continue;
            const std::size_t length = read.find("Content-Length: ");
            const std::size_t body =
                length == std::string::npos || length > end ? 0 : std::stoul(read.substr(length + 16));
            if (read.size() < end + 4 + body)
                continue;
            lastRequest = read.substr(0, end + 4 + body);
            read.erase(0, end + 4 + body);
            ++requests;
            if (!reply_.empty())
                (void)!::write(client, reply_.data(), reply_.size());
            if (hangUp_)
                return;
        }
    }

    std::string reply_;
    bool hangUp_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct ClientTest : ::testing::Test {
    TempFolder folder;
    std::filesystem::path socket = folder.path / "ttyUSB0.sock";

    static Expected<ServedState> putThrough(const ServiceAddress& address, std::chrono::milliseconds limit)
    {
        auto client = ServiceClient::open(address, limit);
        if (!client)
            return unexpected(client.error());
        return (*client)->put(0x0F);
    }
};

}  // namespace

TEST_F(ClientTest, EachPutIsLatchedOverOneConnection)
{
    FakeServer server(answer(200, "OK", kState), false, socket);
    auto client = ServiceClient::open({socket, {}, {}});
    ASSERT_TRUE(client) << client.error();
    for (std::uint64_t value : {1u, 2u, 3u}) {
        const Expected<ServedState> state = (*client)->put(value);
        ASSERT_TRUE(state) << state.error();
        EXPECT_EQ(state->value, 165u);
        EXPECT_TRUE(state->online);
        EXPECT_EQ(state->port, "/dev/ttyUSB0");
    }
    EXPECT_EQ(server.requests, 3);
    EXPECT_EQ(server.connections, 1);
    EXPECT_NE(server.lastRequest.find("PUT /api/v1/register HTTP/1.1\r\n"), std::string::npos);
    EXPECT_NE(server.lastRequest.find("Content-Type: application/json\r\n"), std::string::npos);
    EXPECT_EQ(server.lastRequest.substr(server.lastRequest.size() - 12), "{\"value\": 3}");
    EXPECT_EQ(server.lastRequest.find("Authorization"), std::string::npos) << "the local socket needs none";
}

TEST_F(ClientTest, TheTokenGoesAsABearerOverAUrl)
{
    FakeServer server(answer(200, "OK", kState), false);
    auto client = ServiceClient::open({{}, server.url, "a-token-of-sixteen-chars"});
    ASSERT_TRUE(client) << client.error();
    ASSERT_TRUE((*client)->state());
    EXPECT_NE(server.lastRequest.find("GET /api/v1/register HTTP/1.1\r\n"), std::string::npos);
    EXPECT_NE(server.lastRequest.find("Authorization: Bearer a-token-of-sixteen-chars\r\n"),
              std::string::npos);
}

// Every way the far end can fail: the status and the words the user gets, within the limit.
TEST_F(ClientTest, EachFailureIsOneClearSentenceWithinTheLimit)
{
    struct Case {
        const char* name;
        std::string reply;
        bool hangUp;
        std::vector<std::string> told;
    };
    const std::string offline = answer(503, "Service Unavailable", R"({"error": "the port is offline"})");
    const Case cases[] = {
        {"hangs up mid-answer",
         "HTTP/1.1 200 OK\r\nContent-Length: 80\r\n\r\n{\"port\": ",
         true,
         {"hung up before its answer was complete", "whether it latched 0x0F is not known"}},
        {"hangs up with no answer", "", true, {"hung up before its answer was complete"}},
        {"answers garbage",
         "SSH-2.0-OpenSSH_9.2\r\n",
         true,
         {"answered something that is not the register's API"}},
        {"answers JSON that is no state",
         answer(200, "OK", R"({"value": "high"})"),
         false,
         {"answered something that is not the register's state"}},
        {"port offline", offline, false, {"cannot send 0x0F (503): the port is offline"}},
        {"stopping",
         answer(503, "Service Unavailable", R"({"error": "the service is stopping"})"),
         false,
         {"cannot send 0x0F (503): the service is stopping"}},
        {"an interlock refuses",
         answer(409, "Conflict", R"({"error": "Up and Down are interlocked"})"),
         false,
         {"refused to send 0x0F (409): Up and Down are interlocked"}},
        {"asks for a token",
         answer(401, "Unauthorized", R"({"error": "a token is needed"})"),
         false,
         {"asks for a token (401): give it with --token-file FILE"}},
        {"never answers", "", false, {"did not answer within 0.3 s"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(socket);
        FakeServer server(c.reply, c.hangUp, socket);
        const auto start = std::chrono::steady_clock::now();
        const Expected<ServedState> state = putThrough({socket, {}, {}}, 300ms);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        ASSERT_FALSE(state);
        EXPECT_EQ(state.error().rfind("The service at " + socket.string(), 0), 0u) << state.error();
        for (const std::string& words : c.told)
            EXPECT_NE(state.error().find(words), std::string::npos) << state.error();
    }
}

TEST_F(ClientTest, ASocketThatCannotBeUsedIsSaidBeforeAnyRequest)
{
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string told;
    };
    const Case cases[] = {
        {"missing", [] {}, "no service answers on " + socket.string() + " (No such file or directory)"},
        {"not a socket", [&] { std::ofstream(socket) << "x"; },
         socket.string() + " is not a service's socket: it is not a socket at all"},
        {"stale",
         [&] {
             const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
             ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
             ::close(fd);
         },
         "nobody answers on " + socket.string() +
             " (a service that ended without removing it may have left it there)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(socket);
        c.make();
        const Expected<ServedState> state = putThrough({socket, {}, {}}, 300ms);
        ASSERT_FALSE(state);
        EXPECT_NE(state.error().find(c.told), std::string::npos) << state.error();
        EXPECT_EQ(state.error().find("latched"), std::string::npos) << "nothing reached a service";
    }
}

// Another user's socket (0600, root's), tried as nobody in a child.
TEST_F(ClientTest, AnotherUsersSocketSaysWhoMayUseIt)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to be another user";
    FakeServer server(answer(200, "OK", kState), false, socket);
    ASSERT_EQ(::chmod(socket.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(folder.path.c_str(), 0755), 0);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        const Expected<ServedState> state = putThrough({socket, {}, {}}, 300ms);
        const std::string told = state ? "latched" : state.error();
        (void)!::write(out[1], told.data(), told.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string told;
    char buffer[512];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        told.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    ::waitpid(child, nullptr, 0);
    struct stat st {};
    ASSERT_EQ(::stat(socket.c_str(), &st), 0);
    const group* owner = ::getgrgid(st.st_gid);
    ASSERT_NE(owner, nullptr);
    EXPECT_NE(told.find("this user may not use the service's socket " + socket.string() +
                        " (Permission denied): its group " + owner->gr_name + " may; join it"),
              std::string::npos)
        << told;
    EXPECT_EQ(server.requests, 0);
}

// What HTTP/1.1 allows an answer to be framed as, read on the local socket as the service's
// own would be; a connection the server closes after its answer is made again for the next.
TEST_F(ClientTest, EveryFramingOfAnAnswerIsRead)
{
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + [] {
        std::string body;
        for (std::size_t at = 0; at < kState.size(); at += 7) {
            const std::string part = kState.substr(at, 7);
            char size[8];
            std::snprintf(size, sizeof size, "%zx", part.size());
            body += std::string(size) + "\r\n" + part + "\r\n";
        }
        return body + "0\r\n\r\n";
    }();
    struct Case {
        const char* name;
        std::string reply;
        bool hangUp;
        int connections;  // for three requests
    };
    const Case cases[] = {
        {"a length, kept alive", answer(200, "OK", kState), false, 1},
        {"chunks", chunked, false, 1},
        {"an interim answer first", "HTTP/1.1 100 Continue\r\n\r\n" + answer(200, "OK", kState), false, 1},
        {"closed after each", answer(200, "OK", kState), true, 3},
        {"HTTP/1.0 to the connection's end", "HTTP/1.0 200 OK\r\n\r\n" + kState, true, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(socket);
        FakeServer server(c.reply, c.hangUp, socket);
        auto client = ServiceClient::open({socket, {}, {}}, 2s);
        ASSERT_TRUE(client) << client.error();
        for (int i = 0; i < 3; ++i) {
            const Expected<ServedState> state = (*client)->put(0x0F);
            ASSERT_TRUE(state) << state.error();
            EXPECT_EQ(state->value, 165u);
            EXPECT_EQ(state->seq, 3u);
        }
        EXPECT_EQ(server.requests, 3);
        EXPECT_EQ(server.connections, c.connections);
    }
}

// The board a client takes from the state: names, kinds, active levels and interlocks.
TEST_F(ClientTest, TheBoardComesWithTheState)
{
    const std::string state =
        R"({"port":"/dev/ttyUSB0","bits":4,"value":5,"online":true,"seq":2,"name":"Door","outputs":[)"
        R"({"bit":0,"name":"Up","kind":"switch","active":"low","on":false},)"
        R"({"bit":1,"name":"Down","kind":"switch","active":"low","on":true},)"
        R"({"bit":2,"name":"Gate","kind":"button","active":"high","on":true},)"
        R"({"bit":3,"name":"Bit 3","kind":"switch","on":false}],)"
        R"("interlocks":[{"name":"door","outputs":["Up","Down"],"dead_time_ms":300}]})";
    FakeServer server(answer(200, "OK", state), false, socket);
    auto client = ServiceClient::open({socket, {}, {}});
    ASSERT_TRUE(client) << client.error();
    const Expected<ServedState> got = (*client)->state();
    ASSERT_TRUE(got) << got.error();
    const Board& board = got->board;
    EXPECT_EQ(got->bits, 4);
    EXPECT_EQ(board.bits(), 4);
    EXPECT_EQ(board.name(), "Door");
    EXPECT_EQ(board.output(1).name, "Down");
    EXPECT_EQ(board.output(2).kind, OutputKind::Button);
    EXPECT_EQ(board.activeLow(), 0b0011u) << "a service without \"active\" has its outputs active high";
    EXPECT_TRUE(board.isOn(5, 1));
    ASSERT_EQ(board.interlocks().size(), 1u);
    EXPECT_EQ(board.interlocks()[0].members, 0b0011u);
    EXPECT_EQ(board.interlocks()[0].deadTimeMs, 300u);
    EXPECT_FALSE(board.check(0b0000)) << "Up and Down on together, at active low";
}

// A server run as another user in a child, listening at the socket's path: trusted where
// only root could have given it the folder, or when it owns the port; refused, saying who
// it is, where anyone may write (as a world-writable XDG_RUNTIME_DIR), with nothing sent.
TEST_F(ClientTest, AServerOfAnotherUserIsTrustedOnlyWhereNoOneElseCouldBe)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to be another user";
    const uid_t nobody = 65534;
    struct Case {
        const char* name;
        mode_t parentMode;
        uid_t portOwner;
        bool trusted;
    };
    const Case cases[] = {
        {"a folder root gave it, as systemd's RuntimeDirectory", 0755, 0, true},
        {"a folder in a world-writable one", 01777, 0, false},
        {"there, but owning the port", 01777, nobody, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path parent = folder.path / "shared", runtime = parent / "tavolin";
        const std::filesystem::path there = runtime / "ttyUSB0.sock", port = folder.path / "port";
        std::filesystem::remove_all(parent);
        std::filesystem::remove(port);
        std::filesystem::create_directories(runtime);
        ASSERT_EQ(::chmod(folder.path.c_str(), 0755), 0);
        ASSERT_EQ(::chmod(parent.c_str(), c.parentMode), 0);
        ASSERT_EQ(::chown(runtime.c_str(), nobody, nobody), 0);
        std::ofstream(port) << "";
        ASSERT_EQ(::chown(port.c_str(), c.portOwner, 0), 0);

        int ready[2], done[2], seen[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(done), 0);
        ASSERT_EQ(::pipe(seen), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            if (::setgid(nobody) != 0 || ::setuid(nobody) != 0)
                ::_exit(2);
            int requests = 0;
            {
                FakeServer impostor(answer(200, "OK", kState), false, there);
                (void)!::write(ready[1], "r", 1);
                char byte;
                (void)!::read(done[0], &byte, 1);
                requests = impostor.requests;
            }
            const char count = static_cast<char>('0' + requests);
            (void)!::write(seen[1], &count, 1);
            ::_exit(0);
        }
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        const Expected<ServedState> state = [&] {
            auto client = ServiceClient::open({there, {}, {}, port.string()}, 1s);
            return client ? (*client)->put(0x42) : Expected<ServedState>(unexpected(client.error()));
        }();
        (void)!::write(done[1], "d", 1);
        ASSERT_EQ(::read(seen[0], &byte, 1), 1);
        ::waitpid(child, nullptr, 0);
        for (int fd : {ready[0], ready[1], done[0], done[1], seen[0], seen[1]})
            ::close(fd);
        if (c.trusted) {
            EXPECT_TRUE(state) << state.error();
            EXPECT_EQ(byte, '1');
            continue;
        }
        ASSERT_FALSE(state);
        std::string program;  // the child's, as the system shortens it
        std::getline(std::ifstream("/proc/self/comm"), program);
        EXPECT_EQ(state.error().rfind("Refusing the service at " + there.string() +
                                          ": it is answered by user nobody (uid 65534), PID " +
                                          std::to_string(child) + " (" + program +
                                          "), which is neither root, this user, the owner of " +
                                          port.string() + " nor",
                                      0),
                  0u)
            << state.error();
        EXPECT_EQ(byte, '0') << "the impostor was sent the request";
    }
}

TEST_F(ClientTest, AUrlNobodyAnswersAtNamesIt)
{
    std::string url;
    {
        FakeServer gone("", false);  // its port, free again once it has closed
        url = gone.url;
    }
    const auto start = std::chrono::steady_clock::now();
    const Expected<ServedState> state = putThrough({{}, url, {}}, 1s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().rfind("Cannot reach the service at " + url + ": ", 0), 0u) << state.error();
}

// The chain's answers as a client takes them: each output's mark only where the service reads
// the chain back, null while nothing was compared.
TEST(ServedStateJson, EachOutputsConfirmationOnlyWithAReadBack)
{
    const std::string plain = R"({"port":"/dev/ttyUSB0","bits":2,"value":1,"online":true,"seq":1,)"
                              R"("outputs":[{"bit":0,"name":"A","kind":"switch","on":true},)"
                              R"({"bit":1,"name":"B","kind":"switch","on":false}]})";
    const std::optional<ServedState> without = readServedState(plain);
    ASSERT_TRUE(without);
    EXPECT_TRUE(without->confirmed.empty());
    const std::optional<ServedState> with = readServedState(
        R"({"port":"/dev/ttyUSB0","bits":2,"value":1,"online":true,"seq":1,"confirmed":false,)"
        R"("outputs":[{"bit":0,"name":"A","kind":"switch","on":true,"confirmed":false},)"
        R"({"bit":1,"name":"B","kind":"switch","on":false,"confirmed":null}]})");
    ASSERT_TRUE(with);
    EXPECT_EQ(with->confirmed, (std::vector<std::optional<bool>>{false, std::nullopt}));
}

TEST(ServiceUrl, OnlyAServicesUrlIsTaken)
{
    struct Case {
        const char* given;
        std::string taken;  // empty: refused
    };
    const Case cases[] = {
        {"http://bench:7595", "http://bench:7595"},
        {"http://bench:7595/", "http://bench:7595"},
        {"https://[::1]:7595/tavolin/", "https://[::1]:7595/tavolin"},
        {"http://bench:7595/api/v1/register", "http://bench:7595"},
        {"http://bench:7595/tavolin/api/v1/events/", "http://bench:7595/tavolin"},
        {"ftp://bench", ""},
        {"bench:7595", ""},
        {"http://", ""},
        {"http://user:secret@bench:7595", ""},
        {"http://bench:7595/?x=1", ""},
        {"http://bench:99999", ""},
        {"http://be nch", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        const Expected<std::string> url = checkServiceUrl(c.given);
        EXPECT_EQ(url ? *url : "", c.taken) << (url ? "" : url.error());
    }
}

// Found where a service serves, by the port's name; nothing for a stale file or another file.
TEST_F(ClientTest, TheLocalServiceIsFoundByThePortsName)
{
    const std::filesystem::path runtime = folder.path / "run";
    std::filesystem::create_directories(runtime / "tavolin");
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::unsetenv("RUNTIME_DIRECTORY");
    const std::filesystem::path there = runtime / "tavolin" / "ttyUSB7.sock";
    EXPECT_FALSE(findLocalService("/dev/ttyUSB7"));
    {
        FakeServer server(answer(200, "OK", kState), false, there);
        EXPECT_EQ(findLocalService("/dev/ttyUSB7"), there);
        EXPECT_FALSE(findLocalService("/dev/ttyUSB8"));
    }
    EXPECT_FALSE(findLocalService("/dev/ttyUSB7")) << "the stale file left by the server";
    std::filesystem::remove(there);
    std::ofstream(there) << "not a socket";
    EXPECT_FALSE(findLocalService("/dev/ttyUSB7"));

    // A service named its port otherwise: its socket is found by the device's number, here
    // a node of this test's own for the device /dev/null is.
    if (::geteuid() == 0) {
        const std::filesystem::path node = folder.path / "ttyFAKE0";
        struct stat null {};
        ASSERT_EQ(::stat("/dev/null", &null), 0);
        ASSERT_EQ(::mknod(node.c_str(), S_IFCHR | 0600, null.st_rdev), 0);
        FakeServer server(answer(200, "OK", kState), false, runtime / "tavolin" / "null.sock");
        EXPECT_EQ(findLocalService(node.string()), runtime / "tavolin" / "null.sock");
    }
    ::unsetenv("XDG_RUNTIME_DIR");
}
