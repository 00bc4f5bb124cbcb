#include "board/config_file.h"

#include "board/config_sections.h"
#include "board/names.h"
#include "board/toml_fields.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

void readName(const toml::node& node, BoardConfig& config)
{
    config.name = stringAt(node, "name");
    if (const auto why = nameFault(config.name))
        fault(node.source(), "name " + *why);
}

void readSections(const toml::table& root, const std::string& file, std::optional<int> bits,
                  BoardConfig& config)
{
    refuseUnknownKeys(root, {"name", "serve", "output", "interlock", "readback"}, "");
    if (const toml::node* serve = root.get("serve"))
        config.serve = readServeSection(tableAt(*serve, "serve"), std::filesystem::path(file).parent_path());
    config.bits = bits ? *bits : config.serve.bits ? config.serve.bits->value : 8;
    if (const toml::node* name = root.get("name"))
        readName(*name, config);
    if (const toml::node* outputs = root.get("output"))
        readOutputSections(tableAt(*outputs, "output"), config);
    if (const toml::node* interlocks = root.get("interlock"))
        readInterlockSections(tableAt(*interlocks, "interlock"), config);
    if (const toml::node* readback = root.get("readback"))
        config.readback = readReadbackSection(tableAt(*readback, "readback"));
}

}  // namespace

Expected<BoardConfig> parseConfig(std::string_view text, const std::string& file, std::optional<int> bits)
{
    BoardConfig config;
    config.file = file;
    try {
        const toml::table root = toml::parse(text, std::string_view(file));
        readSections(root, file, bits, config);
    } catch (const toml::parse_error& e) {
        return unexpected(config.errorAt(placeOf(e.source()), e.description()));
    } catch (const ConfigFault& e) {
        return unexpected(config.errorAt(e.place, e.what));
    }
    return config;
}

Expected<BoardConfig> readConfigFile(const std::filesystem::path& file, std::optional<int> bits)
{
    std::error_code ignored;
    if (std::filesystem::is_directory(file, ignored))
        return unexpected(file.string() + ": a folder, not a config file");
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        const int error = errno;
        return unexpected(file.string() + ": cannot read it: " + std::strerror(error));
    }
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad())
        return unexpected(file.string() + ": cannot read it");
    return parseConfig(text, file.string(), bits);
}
