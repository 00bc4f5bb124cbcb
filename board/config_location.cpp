#include "board/config_location.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace {

std::optional<std::string> variable(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// XDG: a relative or empty $XDG_CONFIG_HOME is to be ignored.
std::optional<std::filesystem::path> userFolder(const ConfigPlaces& places)
{
    if (places.xdgConfigHome && !places.xdgConfigHome->empty() && places.xdgConfigHome->front() == '/')
        return std::filesystem::path(*places.xdgConfigHome);
    if (places.home && !places.home->empty() && places.home->front() == '/')
        return std::filesystem::path(*places.home) / ".config";
    return std::nullopt;
}

// There, even as a link to nothing or a file this user may not read; or perhaps there, in a
// folder this user may not look in. Only a name that is known to be missing is not.
bool present(const std::filesystem::path& file)
{
    struct stat st {};
    return ::lstat(file.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

std::string thisUser()
{
    const uid_t uid = ::geteuid();
    const passwd* user = ::getpwuid(uid);
    return user && user->pw_name ? std::string(user->pw_name) : "uid " + std::to_string(uid);
}

// The first folder on the way to the file that this user may not look in, if any.
std::optional<std::filesystem::path> closedFolder(const std::filesystem::path& file)
{
    std::filesystem::path folder;
    for (const auto& part : file.parent_path()) {
        folder /= part;
        if (::faccessat(AT_FDCWD, folder.c_str(), X_OK, AT_EACCESS) != 0 && errno == EACCES)
            return folder;
    }
    return std::nullopt;
}

}  // namespace

ConfigPlaces ConfigPlaces::fromEnvironment()
{
    return {variable("XDG_CONFIG_HOME"), variable("HOME")};
}

std::string unreadableConfigAdvice(const std::filesystem::path& file)
{
    std::error_code ignored;
    const std::filesystem::path absolute = std::filesystem::absolute(file, ignored);
    if (const auto folder = closedFolder(absolute))
        return "the folder " + folder->string() + " is closed to this user (" + thisUser() +
               "): open it with chmod 755 " + folder->string() +
               " (a secret kept beside the board goes in a file of its own, mode 600)";
    return "the file is closed to this user (" + thisUser() + "): chmod 644 " + absolute.string() +
           " (it holds no secret: a token or a password goes in a file of its own)";
}

std::string portName(const std::string& device)
{
    return std::filesystem::path(device).filename().string();
}

std::optional<std::filesystem::path> findConfigFile(const std::optional<std::filesystem::path>& given,
                                                    const std::string& device, const ConfigPlaces& places)
{
    if (given)
        return given;
    const std::string name = portName(device);
    if (name.empty() || name == "." || name == "..")
        return std::nullopt;
    const std::string file = name + ".toml";
    if (const auto folder = userFolder(places); folder && present(*folder / "tavolin" / file))
        return *folder / "tavolin" / file;
    if (present(places.systemFolder / file))
        return places.systemFolder / file;
    return std::nullopt;
}
