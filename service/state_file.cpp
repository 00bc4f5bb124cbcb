#include "service/state_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <unistd.h>

namespace StateFile {

namespace {

std::string osText(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

bool writeAll(int fd, const QByteArray& bytes)
{
    for (qsizetype done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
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

std::optional<std::uint64_t> load(const std::filesystem::path& file, int bits, std::string* why)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT)
            *why = osText("cannot read " + file.string());
        return std::nullopt;
    }
    QByteArray bytes;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || bytes.size() > 65536) {
            *why = n < 0 ? osText("cannot read " + file.string()) : file.string() + " is too large";
            ::close(fd);
            return std::nullopt;
        }
        bytes.append(buffer, n);
    }
    ::close(fd);
    // The value is kept as its digits, which a double would round beyond 2^53.
    const QJsonObject object = QJsonDocument::fromJson(bytes).object();
    const QString digits = object.value(QStringLiteral("value")).toString();
    bool ok = false;
    const std::uint64_t value = digits.toULongLong(&ok);
    if (!ok || digits.startsWith(QLatin1Char('+')) || digits.startsWith(QLatin1Char('-'))) {
        *why = file.string() + " holds no value";
        return std::nullopt;
    }
    if (bits < 64 && value >> bits != 0) {
        *why = file.string() + " holds " + std::to_string(value) + ", which does not fit in " +
               std::to_string(bits) + " bits";
        return std::nullopt;
    }
    return value;
}

std::optional<std::string> save(const std::filesystem::path& file, const std::string& device, int bits,
                                std::uint64_t value)
{
    std::error_code error;
    std::filesystem::create_directories(file.parent_path(), error);
    if (error)
        return "cannot create " + file.parent_path().string() + ": " + error.message();
    const QByteArray bytes =
        QJsonDocument(QJsonObject{{QStringLiteral("port"), QString::fromStdString(device)},
                                  {QStringLiteral("bits"), bits},
                                  {QStringLiteral("value"), QString::number(value)}})
            .toJson(QJsonDocument::Compact) +
        '\n';
    const std::string temporary = file.string() + ".new";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return osText("cannot write " + temporary);
    const bool written = writeAll(fd, bytes) && ::fsync(fd) == 0;
    const std::string failure = written ? std::string() : osText("cannot write " + temporary);
    ::close(fd);
    if (!written) {
        ::unlink(temporary.c_str());
        return failure;
    }
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
        const std::string why = osText("cannot replace " + file.string());
        ::unlink(temporary.c_str());
        return why;
    }
    const int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || ::fsync(dir) != 0) {
        const std::string why = osText("cannot sync " + file.parent_path().string());
        if (dir >= 0)
            ::close(dir);
        return why;
    }
    ::close(dir);
    return std::nullopt;
}

}  // namespace StateFile
