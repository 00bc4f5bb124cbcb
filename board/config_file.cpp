/*
 * Reads a config file whole, within a size limit, parses it as TOML and hands each top-level
 * section to its reader. The sections depend on one another: [serve] may settle the register's
 * width, outputs are checked against that width, and interlocks refer to the outputs. Errors
 * inside sections travel as exceptions as far as parseConfig, which returns them as text with a
 * place. Failures to open or read the file carry its path alone.
 */
#include "board/config_file.h"

#include "board/config_location.h"
#include "board/config_sections.h"
#include "board/names.h"
#include "board/toml_fields.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A board's file is a few hundred lines at most: one far larger is not one.
constexpr off_t kLargestConfig = 1024 * 1024;

// The descriptor stays the caller's to close, on success and on error alike.
Expected<std::string> readSmallFile(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return unexpected(std::string("cannot read it: ") + std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        return unexpected(std::string("not a regular file"));
    if (st.st_size > kLargestConfig)
        return unexpected(std::string("larger than 1 MiB, too large for a config file"));
    // The spare byte makes growth visible: a file of exactly 1 MiB that gets longer while being
    // read fills the buffer and is refused below. Otherwise a file of 100 bytes gets 101, and the
    // loop ends when a read returns 0.
    std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return unexpected(std::string("cannot read it: ") + std::strerror(errno));
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    if (got > static_cast<std::size_t>(kLargestConfig))
        return unexpected(std::string("larger than 1 MiB, too large for a config file"));
    // Cuts off the zero bytes that were never filled, which the parser would otherwise see as
    // text.
    text.resize(got);
    return text;
}

void readName(const toml::node& node, BoardConfig& config)
{
    config.name = stringAt(node, "name");
    if (const Expected<void> valid = validName(config.name); !valid)
        fault(node.source(), "name " + valid.error());
}

void readSections(const toml::table& root, const std::string& file, std::optional<int> bits,
                  BoardConfig& config)
{
    refuseUnknownKeys(root, {"name", "serve", "output", "interlock", "readback"}, "");
    if (const toml::node* serve = root.get("serve"))
        config.serve = readServeSection(tableAt(*serve, "serve"), std::filesystem::path(file).parent_path());
    // Must be settled before the outputs are read, since they are checked against it. With 16 from
    // the command line and 8 in the file, the width is 16; with neither, it is 8.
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
        // The nodes live only as long as root, so the readers copy what they keep into config.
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
    // With an error code the test does not throw: a path that cannot be examined counts as no
    // folder, and open then reports the reason.
    if (std::filesystem::is_directory(file, ignored))
        return unexpected(file.string() + ": a folder, not a config file");
    // Without blocking: a FIFO given as the file would hold the start until someone wrote to it.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        // Saved at once, because working out the advice makes system calls that can overwrite
        // errno.
        const int error = errno;
        const std::string advice = error == EACCES ? "; " + unreadableConfigAdvice(file) : "";
        return unexpected(file.string() + ": cannot read it: " + std::strerror(error) + advice);
    }
    // The result is examined only after the close, so a failed read does not leak the descriptor.
    const Expected<std::string> text = readSmallFile(fd);
    ::close(fd);
    if (!text)
        return unexpected(file.string() + ": " + text.error());
    return parseConfig(*text, file.string(), bits);
}
