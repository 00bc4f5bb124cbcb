/*
 * Keeps one node name on disk as a line of text. save writes the whole line to a sibling file
 * ending in ".new" and renames that over the old one, so a reader opens either the old name or the
 * new. load measures the file before reading it, strips the newline save added and passes the rest
 * through isNodeName. save takes the name unchecked, so a caller must hand it one that load will
 * accept.
 */
#include "service/mqtt/node_memory.h"

#include "service/mqtt/node_name.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace NodeMemory {

namespace {

constexpr off_t kLargest = 256;  // a node's name and a newline

// Reads errno, so it has to run before any other call that may change it.
std::string osText(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

}  // namespace

std::filesystem::path besideStateFile(const std::filesystem::path& stateFile)
{
    std::filesystem::path memory = stateFile;
    return memory.replace_extension(".node");
}

Expected<std::optional<std::string>> load(const std::filesystem::path& file)
{
    // Never follows a link, never waits on a FIFO.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Only a missing file counts as nothing remembered; a link at this path fails the open
        // with another errno and is reported.
        if (errno != ENOENT)
            return unexpected(osText("cannot read " + file.string()));
        return std::optional<std::string>();
    }
    struct stat st {};
    std::string text;
    // Measured on the open descriptor, not the path, so what is checked is what gets read, and the
    // buffer below stays within 256 bytes.
    const bool small = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kLargest;
    if (small) {
        text.resize(static_cast<std::size_t>(st.st_size));
        const ssize_t n = ::read(fd, text.data(), text.size());
        text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    ::close(fd);
    if (!small)
        return unexpected(file.string() + " is not a small regular file");
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    if (text.empty())
        return std::optional<std::string>();
    if (!isNodeName(text))
        return unexpected(file.string() + " holds no node name");
    return std::optional(text);
}

Expected<void> save(const std::filesystem::path& file, const std::string& node)
{
    // A leftover from an interrupted save is removed first, since O_EXCL refuses a file that
    // exists.
    const std::filesystem::path temporary = file.string() + ".new";
    ::unlink(temporary.c_str());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return unexpected(osText("cannot write " + temporary.string()));
    const std::string text = node + "\n";
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // Kept because close may overwrite errno before the message is made.
    const int saved = errno;
    ::close(fd);
    if (!written || ::rename(temporary.c_str(), file.c_str()) != 0) {
        errno = written ? errno : saved;
        // The text is built before unlink, which may change errno too.
        const std::string failed = osText("cannot write " + file.string());
        ::unlink(temporary.c_str());
        return unexpected(failed);
    }
    return {};
}

}  // namespace NodeMemory
