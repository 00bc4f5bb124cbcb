#pragma once

#include <filesystem>
#include <optional>
#include <string>

// Where a port's config file is looked for, as the environment gives it.
struct ConfigPlaces {
    std::optional<std::string> xdgConfigHome;  // $XDG_CONFIG_HOME
    std::optional<std::string> home;           // $HOME, for XDG's default ~/.config
    std::filesystem::path systemFolder = "/etc/tavolin";

    static ConfigPlaces fromEnvironment();
};

// The port's config file: the one given (--config), else $XDG_CONFIG_HOME/tavolin/NAME.toml
// (~/.config when unset), else /etc/tavolin/NAME.toml, NAME being the device's own name under
// /dev (a by-id link's, not its target's). Empty when there is none: every bit is then a
// plain output. A file that is there but cannot be read counts as found, and so does one in a
// folder this user may not look in (an /etc/tavolin of mode 700), so that reading it says why
// rather than the board silently losing its names, active levels and interlocks.
std::optional<std::filesystem::path> findConfigFile(const std::optional<std::filesystem::path>& given,
                                                    const std::string& device, const ConfigPlaces& places);

// What to do about a config file this user may not read: the folder on its way that is
// closed to the user, else the file itself, with the change that opens it.
std::string unreadableConfigAdvice(const std::filesystem::path& file);

// The NAME above: "ttyUSB0" for /dev/ttyUSB0.
std::string portName(const std::string& device);
