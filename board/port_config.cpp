#include "board/port_config.h"

#include "board/config_file.h"

Expected<std::optional<BoardConfig>> loadPortConfig(const std::optional<std::filesystem::path>& given,
                                                    const std::string& device, const ConfigPlaces& places,
                                                    std::optional<int> bits)
{
    const std::optional<std::filesystem::path> file = findConfigFile(given, device, places);
    if (!file)
        return std::optional<BoardConfig>();
    Expected<BoardConfig> config = readConfigFile(*file, bits);
    if (!config)
        return unexpected(config.error());
    return std::optional<BoardConfig>(std::move(config).value());
}
