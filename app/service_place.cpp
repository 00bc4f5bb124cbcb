// Where a service of the register is found: its local socket, or the URL given.
#include "app/service_client.h"

#include "app/command_line.h"
#include "service/local_socket.h"

#include <cerrno>
#include <cstring>
#include <QUrl>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

// The system unit's runtime folder, which a desktop session's environment does not name.
constexpr const char* kSystemRuntime = "/run/tavolin";

// Whether a service is behind the socket file: it takes the connection, or refuses this
// user (it is someone's live socket, and the client will say whose to join). A stale file
// refuses the connection; anything that is not a socket is not ours.
bool serviceAt(const std::filesystem::path& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
        return false;
    if (LocalSocket::answers(path))
        return true;
    return ::access(path.c_str(), W_OK) != 0 && (errno == EACCES || errno == EPERM);
}

// The runtime folders a service of this device may listen in: this process's own, then the
// system unit's.
std::vector<std::filesystem::path> runtimeFolders()
{
    std::vector<std::filesystem::path> folders;
    if (const std::filesystem::path own = LocalSocket::folder(); !own.empty())
        folders.push_back(own);
    if (folders.empty() || folders.front() != kSystemRuntime)
        folders.emplace_back(kSystemRuntime);
    return folders;
}

// A socket named after another name of the same device: a service given a stable by-id name
// serves the port a client names /dev/ttyUSB0, and the other way round.
std::optional<std::filesystem::path> byDeviceNumber(const std::filesystem::path& folder, dev_t device)
{
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::filesystem::path socket = entry.path();
        if (socket.extension() != ".sock")
            continue;
        for (const char* names : {"/dev", "/dev/serial/by-id", "/dev/serial/by-path"}) {
            struct stat st {};
            const std::filesystem::path node = std::filesystem::path(names) / socket.stem();
            if (::stat(node.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == device &&
                serviceAt(socket))
                return socket;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> findLocalService(const std::string& device)
{
    std::vector<std::string> names{std::filesystem::path(device).filename().string()};
    std::error_code ec;
    const std::string target = std::filesystem::canonical(device, ec).filename().string();
    if (!ec && target != names.front())
        names.push_back(target);
    const std::vector<std::filesystem::path> folders = runtimeFolders();
    for (const std::string& name : names)
        for (const std::filesystem::path& folder : folders)
            if (serviceAt(folder / (name + ".sock")))
                return folder / (name + ".sock");
    struct stat st {};
    if (::stat(device.c_str(), &st) != 0 || !S_ISCHR(st.st_mode))
        return std::nullopt;
    for (const std::filesystem::path& folder : folders)
        if (const auto socket = byDeviceNumber(folder, st.st_rdev))
            return socket;
    return std::nullopt;
}

std::optional<ServiceAddress> serviceFor(const CommandLine& options, const std::string& device)
{
    if (options.connect)
        return ServiceAddress{{}, options.connect->url, options.connect->token};
    if (const std::optional<std::filesystem::path> socket = findLocalService(device))
        return ServiceAddress{*socket, {}, {}, device};
    return std::nullopt;
}

Expected<std::string> checkServiceUrl(const std::string& given)
{
    const QUrl url(QString::fromStdString(given), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return unexpected("not an http:// or https:// URL of a service (http://HOST:7595)");
    if (url.host().isEmpty())
        return unexpected("the URL names no host");
    if (!url.userInfo().isEmpty())
        return unexpected("a login in the URL would show wherever the URL does; give the token with "
                          "--token-file FILE");
    if (url.hasQuery() || url.hasFragment())
        return unexpected("the URL of a service has no query or fragment");
    std::string text = url.toString(QUrl::FullyEncoded).toStdString();
    while (!text.empty() && text.back() == '/')
        text.pop_back();
    // The API's own address, as the README's curl lines give it, names the same service.
    for (const std::string_view api : {"/api/v1/register", "/api/v1/events", "/api/v1"})
        if (text.size() > api.size() && text.ends_with(api)) {
            text.resize(text.size() - api.size());
            break;
        }
    return text;
}
