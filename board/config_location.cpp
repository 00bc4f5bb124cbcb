#include "board/config_location.h"

#include <cstdlib>
#include <system_error>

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

// There, even as a link to nothing or a file this user may not read.
bool present(const std::filesystem::path& file)
{
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(file, error));
}

}  // namespace

ConfigPlaces ConfigPlaces::fromEnvironment()
{
    return {variable("XDG_CONFIG_HOME"), variable("HOME")};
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
