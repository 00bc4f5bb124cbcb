#include "service/state_file.h"

#include "driver/value_text.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace StateFile {

namespace {

using Json = nlohmann::ordered_json;

// A few KiB: the file holds one short object, and anything larger is not ours.
constexpr off_t kLargest = 4096;

std::string osText(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

bool writeAll(int fd, const std::string& bytes, off_t at)
{
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n =
            ::pwrite(fd, bytes.data() + done, bytes.size() - done, at + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// A device's path as the file writes it: bytes that are not UTF-8 replaced, never thrown on.
std::string asJson(const Json& text)
{
    return text.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Every value takes the room of the widest, so that one written in place over another never
// leaves the tail of a longer one behind it.
std::string contentFor(const std::string& device, int bits, std::uint64_t value)
{
    std::string text = asJson(Json{{"port", device}, {"bits", bits}, {"value", value}});
    text.append(20 - std::to_string(value).size(), ' ');
    return text + '\n';
}

const char* kindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    return "not a plain file";
}

// The file's bytes, when it is a small regular file; else why not.
Expected<std::string> readSmall(int fd, const std::string& name)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return unexpected(osText("cannot read " + name));
    if (!S_ISREG(st.st_mode))
        return unexpected("cannot read " + name + ": it is " + kindOf(st.st_mode) + ", not a regular file");
    if (st.st_size > kLargest)
        return unexpected("cannot read " + name + ": " + std::to_string(st.st_size) +
                          " bytes is too large for a state file");
    std::string bytes(static_cast<std::size_t>(kLargest) + 1, '\0');
    std::size_t got = 0;
    for (ssize_t n; got < bytes.size() && (n = ::read(fd, bytes.data() + got, bytes.size() - got)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return unexpected(osText("cannot read " + name));
        got += static_cast<std::size_t>(n);
    }
    if (got > static_cast<std::size_t>(kLargest))
        return unexpected("cannot read " + name + ": it grew too large for a state file");
    bytes.resize(got);
    return bytes;
}

// The value as this service writes it, a JSON number, or as it once did, its digits.
std::optional<std::uint64_t> valueOf(const Json& value)
{
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>();
    if (!value.is_string())
        return std::nullopt;
    const std::string& digits = value.get_ref<const std::string&>();
    std::uint64_t parsed = 0;
    const char* end = digits.data() + digits.size();
    if (digits.empty() || !std::isdigit(static_cast<unsigned char>(digits.front())) ||
        std::from_chars(digits.data(), end, parsed).ptr != end)
        return std::nullopt;
    return parsed;
}

Expected<std::uint64_t> parse(const std::string& bytes, const std::string& name, const std::string& device,
                              int bits)
{
    const Json object = Json::parse(bytes, nullptr, false);
    if (object.is_discarded() || !object.is_object())
        return unexpected(name + " holds no value");
    const auto port = object.find("port");
    if (port == object.end() || !port->is_string() || asJson(*port) != asJson(device))
        return unexpected(name + " was written for another port (" +
                          (port == object.end() ? "none" : asJson(*port)) + "), not " + device);
    const auto width = object.find("bits");
    if (width == object.end() || !width->is_number_unsigned() ||
        width->get<std::uint64_t>() != std::uint64_t(bits))
        return unexpected(name + " was written for a register of " +
                          (width == object.end() ? "unknown" : asJson(*width)) + " bits, not " +
                          std::to_string(bits));
    const auto field = object.find("value");
    const std::optional<std::uint64_t> value = field == object.end() ? std::nullopt : valueOf(*field);
    if (!value)
        return unexpected(name + " holds no value");
    if (bits < 64 && *value >> bits != 0)
        return unexpected(name + " holds " + std::to_string(*value) + ", which does not fit in " +
                          std::to_string(bits) + " bits");
    return *value;
}

}  // namespace

std::filesystem::path folder()
{
    if (const char* systemd = std::getenv("STATE_DIRECTORY"); systemd && *systemd) {
        // systemd lists one folder per StateDirectory= entry, separated by colons.
        const std::string first(systemd, std::strcspn(systemd, ":"));
        return first;
    }
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg == '/')
        return std::filesystem::path(xdg) / "tavolin";
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home && *home ? home : "/") / ".local/state/tavolin";
}

std::filesystem::path forPort(const std::filesystem::path& folder, const std::string& device)
{
    // Letters, digits, '.' and '-' stay; anything else, '_' included, is _XX in hex, so
    // that two devices never share a file.
    std::string_view rest = device;
    if (rest.starts_with("/dev/"))
        rest.remove_prefix(5);
    std::string name;
    for (const unsigned char c : rest) {
        if (std::isalnum(c) || c == '-' || (c == '.' && !name.empty())) {
            name += static_cast<char>(c);
            continue;
        }
        char hex[4];
        std::snprintf(hex, sizeof hex, "_%02X", c);
        name += hex;
    }
    return folder / (name + ".json");
}

Expected<std::optional<std::uint64_t>> load(const std::filesystem::path& file, const std::string& device,
                                            int bits)
{
    // Not followed if a link, never waited on if a FIFO: the start-up goes on either way.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ELOOP)
            return unexpected("cannot read " + file.string() + ": it is a symbolic link");
        if (errno != ENOENT)
            return unexpected(osText("cannot read " + file.string()));
        return std::optional<std::uint64_t>();
    }
    const Expected<std::string> bytes = readSmall(fd, file.string());
    ::close(fd);
    if (!bytes)
        return unexpected(bytes.error());
    const Expected<std::uint64_t> value = parse(*bytes, file.string(), device, bits);
    if (!value)
        return unexpected(value.error());
    return std::optional(*value);
}

Writer::Writer(std::filesystem::path file, std::string device, int bits)
    : file_(std::move(file)), device_(std::move(device)), bits_(bits)
{
}

Writer::~Writer()
{
    if (syncing_ >= 0 && syncing_ != fd_)
        ::close(syncing_);
    if (fd_ >= 0)
        ::close(fd_);
}

Expected<void> Writer::write(std::uint64_t value)
{
    written_ = true;
    const std::string bytes = contentFor(device_, bits_, value);
    // Removed, or replaced by another, while held open: written there, the value would be lost.
    struct stat st {};
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && st.st_nlink == 0)
        drop();
    if (fd_ < 0)
        return create(bytes);
    // The same length every time: one write over the last, never a moment without a value.
    if (writeAll(fd_, bytes, 0))
        return {};
    const std::string why = osText("cannot write " + file_.string());
    drop();
    return unexpected(why);
}

Expected<void> Writer::probe() const
{
    std::error_code error;
    std::filesystem::create_directories(file_.parent_path(), error);
    if (error)
        return unexpected("cannot create " + file_.parent_path().string() + ": " + error.message());
    const std::string trial = file_.string() + ".probe";
    ::unlink(trial.c_str());
    const int fd = ::open(trial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return unexpected(osText("cannot write in " + file_.parent_path().string()));
    const bool written = writeAll(fd, contentFor(device_, bits_, registerMask(bits_)), 0);
    const std::string why = written ? std::string() : osText("cannot write " + trial);
    ::close(fd);
    ::unlink(trial.c_str());
    if (!written)
        return unexpected(why);
    return {};
}

// A descriptor a sync still holds is closed once it has ended.
void Writer::drop()
{
    if (fd_ >= 0 && fd_ != syncing_)
        ::close(fd_);
    fd_ = -1;
}

// A new file renamed over the old one: whatever was at the path (a link, a FIFO, another
// program's file) is replaced, never written through. The temporary name is taken only if
// free, so a link left there is removed, not followed.
Expected<void> Writer::create(const std::string& bytes)
{
    std::error_code error;
    std::filesystem::create_directories(file_.parent_path(), error);
    if (error)
        return unexpected("cannot create " + file_.parent_path().string() + ": " + error.message());
    const std::string temporary = file_.string() + ".new";
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(temporary.c_str(), kFlags, 0644);
    if (fd < 0 && errno == EEXIST && ::unlink(temporary.c_str()) == 0)
        fd = ::open(temporary.c_str(), kFlags, 0644);
    if (fd < 0)
        return unexpected(osText("cannot create " + temporary));
    if (!writeAll(fd, bytes, 0)) {
        const std::string why = osText("cannot write " + temporary);
        ::close(fd);
        ::unlink(temporary.c_str());
        return unexpected(why);
    }
    if (::rename(temporary.c_str(), file_.c_str()) != 0) {
        const std::string why = osText("cannot replace " + file_.string());
        ::close(fd);
        ::unlink(temporary.c_str());
        return unexpected(why);
    }
    fd_ = fd;
    return {};
}

SyncJob Writer::beginSync()
{
    written_ = false;
    syncing_ = fd_;
    return {fd_, file_};
}

void Writer::endSync(bool failed)
{
    const int held = std::exchange(syncing_, -1);
    if (held >= 0 && held != fd_)
        ::close(held);  // a write failed meanwhile: the file is another one now, or none
    else if (failed)
        drop();  // what a failed sync leaves is not trusted again: the next write starts a new file
}

Expected<void> Writer::sync()
{
    if (!written_)
        return {};
    Expected<void> synced = syncToDisk(beginSync());
    endSync(!synced);
    return synced;
}

Expected<void> syncToDisk(const SyncJob& job)
{
    if (job.fd < 0)
        return {};  // its last write failed: that is said already
    if (::fdatasync(job.fd) != 0)
        return unexpected(osText("cannot sync " + job.file.string()));
    // The rename that put this file in place lasts only once its folder is synced too.
    const int folder = ::open(job.file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0 || ::fsync(folder) != 0) {
        const std::string failed = osText("cannot sync " + job.file.parent_path().string());
        if (folder >= 0)
            ::close(folder);
        return unexpected(failed);
    }
    ::close(folder);
    return {};
}

}  // namespace StateFile
