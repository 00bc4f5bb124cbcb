/*
 * Finds a port's config file and reads it, telling device nodes by their file type before anything
 * is opened.
 */
#include "board/port_config.h"

#include "board/config_file.h"

#include <system_error>

Expected<BoardConfig> readBoardFile(const std::filesystem::path& file, std::optional<int> bits)
{
    // With an error_code, a failed lookup does not throw: its status matches neither device type,
    // and the path goes on to readConfigFile.
    std::error_code error;
    const auto status = std::filesystem::status(file, error);
    if (std::filesystem::is_character_file(status) || std::filesystem::is_block_file(status))
        return unexpected(file.string() + ": a device, not a config file");
    return readConfigFile(file, bits);
}

Expected<std::optional<BoardConfig>> loadPortConfig(const std::optional<std::filesystem::path>& given,
                                                    const std::string& device, const ConfigPlaces& places,
                                                    std::optional<int> bits)
{
    const std::optional<std::filesystem::path> file = findConfigFile(given, device, places);
    // An empty value inside a success, since an error here would look like a bad file.
    if (!file)
        return std::optional<BoardConfig>();
    Expected<BoardConfig> config = readBoardFile(*file, bits);
    if (!config)
        return unexpected(config.error());
    return std::optional<BoardConfig>(std::move(config).value());
}
