#include "service/local_socket.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace LocalSocket {

namespace {

std::optional<sockaddr_un> addressOf(const std::filesystem::path& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.native().size() >= sizeof address.sun_path)
        return std::nullopt;
    std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
    return address;
}

std::string failed(const std::filesystem::path& path, const std::string& what, int err)
{
    return "cannot listen on " + path.string() + ": " + what + " (" + std::strerror(err) + ")";
}

}  // namespace

std::filesystem::path folder()
{
    if (const char* runtime = std::getenv("RUNTIME_DIRECTORY"); runtime && *runtime)
        return std::string(runtime).substr(0, std::string(runtime).find(':'));
    if (const char* user = std::getenv("XDG_RUNTIME_DIR"); user && *user)
        return std::filesystem::path(user) / "tavolin";
    return {};
}

std::filesystem::path forPort(const std::string& device)
{
    const std::filesystem::path runtime = folder();
    if (runtime.empty())
        return {};
    return runtime / (std::filesystem::path(device).filename().string() + ".sock");
}

bool answers(const std::filesystem::path& path)
{
    struct stat st {};
    const auto address = addressOf(path);
    if (!address || ::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
        return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool taken =
        fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0;
    if (fd >= 0)
        ::close(fd);
    return taken;
}

Expected<int> listenAt(const std::filesystem::path& path, std::optional<gid_t> group)
{
    const auto address = addressOf(path);
    if (!address)
        return unexpected("cannot listen on " + path.string() + ": the path is too long for a socket");
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            return unexpected("cannot listen on " + path.string() + ": a file that is not a socket is there");
        if (answers(path))
            return unexpected("cannot listen on " + path.string() +
                              ": another service answers there, so the port is served already");
        ::unlink(path.c_str());  // left by a service that was killed
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return unexpected(failed(path, "no socket", errno));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
        (group && ::chown(path.c_str(), static_cast<uid_t>(-1), *group) != 0) ||
        ::chmod(path.c_str(), 0660) != 0 || ::listen(fd, 64) != 0) {
        const int err = errno;
        ::close(fd);
        return unexpected(failed(path, "cannot bind it for the port's group", err));
    }
    return fd;
}

}  // namespace LocalSocket
