// The local socket: the same API for the programs of this machine, with no token, Host or
// Origin asked, reachable by the port's group only, and a socket file a killed service
// left behind no obstacle to the next one.
#include "service/local_socket.h"
#include "tests/service/http_fixture.h"

#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <sys/un.h>

namespace {

int connectLocal(const std::filesystem::path& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A socket file with nobody behind it, as a service killed with SIGKILL leaves.
void leaveStaleSocket(const std::filesystem::path& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

struct LocalTest : HttpTest {
    std::filesystem::path socket = folder.path / "run" / "ttyUSB0.sock";

    TestHttp::Reply callLocal(const std::string& request)
    {
        return onClient([this, request] {
            const int fd = connectLocal(socket);
            std::string buffer;
            TestHttp::Reply r = fd >= 0 && TestHttp::sendAll(fd, request) ? TestHttp::readReply(fd, buffer)
                                                                          : TestHttp::Reply{};
            if (fd >= 0)
                ::close(fd);
            return r;
        });
    }
    void startLocal(Metrics* served = nullptr)
    {
        HttpServer::Options options;
        options.metrics = served;
        options.localSocket = socket;
        options.socketGroup = ::getegid();
        options.token = "a-token-the-local-socket-never-asks-for";
        start(options);
    }
};

}  // namespace

TEST_F(LocalTest, TheApiWithoutTokenHostOrOriginForTheGroupOnly)
{
    startLocal();
    struct stat st {};
    ASSERT_EQ(::stat(socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_EQ(st.st_gid, ::getegid());

    const TestHttp::Reply read = callLocal("GET /api/v1/register HTTP/1.1\r\n\r\n");
    EXPECT_EQ(read.status, 200) << read.body;
    const TestHttp::Reply put =
        callLocal("PUT /api/v1/register HTTP/1.1\r\nHost: evil.example\r\nOrigin: http://evil.example\r\n"
                  "Content-Type: application/json\r\nContent-Length: 14\r\n\r\n{\"value\": 165}");
    EXPECT_EQ(put.status, 200) << put.body;
    EXPECT_EQ(line->values(), std::vector<int>{165});
    // What keeps a cross-site form out elsewhere still holds: a change is JSON.
    EXPECT_EQ(
        callLocal("PUT /api/v1/register HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\n{}")
            .status,
        415);

    server.reset();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(socket)))
        << "the socket outlived its service";
}

TEST_F(LocalTest, TheMetricsWithoutTokenOrHost)
{
    startLocal(&metrics);
    const TestHttp::Reply r = callLocal("GET /metrics HTTP/1.1\r\n\r\n");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find("\ntavolin_online 1\n"), std::string::npos) << r.body;
}

TEST_F(LocalTest, AStaleSocketIsReplaced)
{
    std::filesystem::create_directories(socket.parent_path());
    leaveStaleSocket(socket);
    startLocal();
    EXPECT_EQ(callLocal("GET /api/v1/register HTTP/1.1\r\n\r\n").status, 200);
}

TEST(LocalSocket, WhatStandsAtThePathIsNeverTakenOver)
{
    TempFolder folder;
    const auto path = folder.path / "ttyUSB0.sock";
    {
        std::ofstream(path) << "someone's file";
        const Expected<int> refused = LocalSocket::listenAt(path, std::nullopt);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(),
                  "cannot listen on " + path.string() + ": a file that is not a socket is there");
        EXPECT_EQ(std::filesystem::file_size(path), 14u);
        std::filesystem::remove(path);
    }
    const Expected<int> first = LocalSocket::listenAt(path, std::nullopt);
    ASSERT_TRUE(first);
    EXPECT_TRUE(LocalSocket::answers(path));
    const Expected<int> second = LocalSocket::listenAt(path, std::nullopt);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "cannot listen on " + path.string() +
                                  ": another service answers there, so the port is served already");
    ::close(*first);
    EXPECT_FALSE(LocalSocket::answers(path)) << "nobody listens any more";
}

// The socket's folder as ssh-agent's: made here, this user's, closed to others; one another
// user owns or may write in is refused, with nothing made or changed there.
TEST(LocalSocket, ItsFolderIsThisUsersOwnAndClosedToOthers)
{
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& folder)> make;  // empty: left to be made
        std::optional<gid_t> group;
        mode_t folderMode, socketMode;  // 0: refused
        std::string says = {};
    };
    const gid_t own = ::getegid();
    const bool root = ::geteuid() == 0;
    const Case cases[] = {
        {"made, no group given", nullptr, std::nullopt, 0700, 0600},
        {"made, the port's group", nullptr, own, 0750, 0660},
        {"there, this user's", [](auto& f) { std::filesystem::create_directories(f); }, own, 0755, 0660},
        {"writable by others",
         [](auto& f) {
             std::filesystem::create_directories(f);
             ::chmod(f.c_str(), 01777);
         },
         own, 0, 0, "others may write in the folder (mode 1777)"},
        {"a link to a folder",
         [](auto& f) {
             std::filesystem::create_directories(f.parent_path() / "elsewhere");
             std::filesystem::create_directory_symlink("elsewhere", f);
         },
         own, 0, 0, "it is not a folder"},
        {"another user's",
         [root](auto& f) {
             std::filesystem::create_directories(f);
             if (root) {
                 ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
             }
         },
         own, 0, 0, root ? "the folder belongs to user nobody (uid 65534), not to this service's user" : ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!root && c.says.empty() && c.folderMode == 0)
            continue;  // only root can make another user's folder
        TempFolder temp;
        const std::filesystem::path folder = temp.path / "run" / "tavolin", path = folder / "ttyUSB0.sock";
        if (c.make)
            c.make(folder);
        const Expected<int> listening = LocalSocket::listenAt(path, c.group);
        struct stat st {};
        if (c.folderMode == 0) {
            ASSERT_FALSE(listening);
            EXPECT_EQ(listening.error().rfind("cannot listen in " + folder.string() + ": " + c.says, 0), 0u)
                << listening.error();
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
            continue;
        }
        ASSERT_TRUE(listening) << listening.error();
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.folderMode);
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.socketMode);
        ::close(*listening);
    }
}

TEST(LocalSocket, FoundByThePortsNameInTheRuntimeFolder)
{
    struct Case {
        const char* runtimeDirectory;
        const char* xdgRuntimeDir;
        const char* device;
        const char* expected;
    };
    const Case cases[] = {
        {"/run/tavolin", "/run/user/1000", "/dev/ttyUSB0", "/run/tavolin/ttyUSB0.sock"},
        {nullptr, "/run/user/1000", "/dev/serial/by-id/usb-FTDI_A50285BI-if00-port0",
         "/run/user/1000/tavolin/usb-FTDI_A50285BI-if00-port0.sock"},
        {nullptr, nullptr, "/dev/ttyUSB0", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        c.runtimeDirectory ? ::setenv("RUNTIME_DIRECTORY", c.runtimeDirectory, 1)
                           : ::unsetenv("RUNTIME_DIRECTORY");
        c.xdgRuntimeDir ? ::setenv("XDG_RUNTIME_DIR", c.xdgRuntimeDir, 1) : ::unsetenv("XDG_RUNTIME_DIR");
        EXPECT_EQ(LocalSocket::forPort(c.device).string(), c.expected);
    }
    ::unsetenv("RUNTIME_DIRECTORY");
}
