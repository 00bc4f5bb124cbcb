#include "app/token_file.h"

#include "service/log_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr std::size_t kLongestToken = 4096;
constexpr std::size_t kLongestTokenFile = kLongestToken + 2;  // and its line break, CR LF

// Whether path lies inside the folder systemd gave this service its credentials in; both
// resolved, so that neither a link nor ".." leads out of it. systemd's folder is closed to
// others (0500, or 0550 with the user in its ACL): one that is not is no such folder.
bool isCredential(const std::string& path)
{
    const char* folder = std::getenv("CREDENTIALS_DIRECTORY");
    struct stat st {};
    if (!folder || !*folder || ::stat(folder, &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 007) != 0)
        return false;
    const std::unique_ptr<char, decltype(&std::free)> file(::realpath(path.c_str(), nullptr), &std::free);
    const std::unique_ptr<char, decltype(&std::free)> base(::realpath(folder, nullptr), &std::free);
    if (!file || !base)
        return false;
    const std::string prefix = std::string(base.get()) + "/";
    return std::string(file.get()).rfind(prefix, 0) == 0;
}

// Why group or others may not hold this mode, or empty when they may.
std::string tooOpen(mode_t mode, const std::string& path)
{
    // systemd grants the service's user read through an ACL, whose mask shows as group read.
    const mode_t refused = isCredential(path) ? 037 : 077;
    const mode_t bad = mode & refused;
    if (bad == 0)
        return {};
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & 07777));
    const char* what = (bad & 044) ? "readable by" : (bad & 022) ? "writable by" : "open to";
    return std::string("the file is ") + what + " group or others (mode " + octal + "): chmod 600 " +
           escapeForLog(path, 4096);
}

Expected<std::string> readAtMost(int fd, std::size_t most)
{
    std::string text(most, '\0');
    std::size_t got = 0;
    while (got < most) {
        const ssize_t n = ::read(fd, text.data() + got, most - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return unexpected(std::string("cannot read it: ") + std::strerror(errno));
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    return text;
}

// What a secret's file is, read at most bytes of it, once it is known to be a small regular
// file closed to others. It is opened without following a link and without blocking: a FIFO
// would hold the start until someone wrote to it.
Expected<std::string> readPrivate(const std::string& path, const std::string& holding, std::size_t most)
{
    // A device is never opened: an open moves a serial port's lines, and a terminal's read
    // would wait for a user.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)))
        return unexpected("a device, not a file holding " + holding);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0 && errno == ELOOP)
        return unexpected("a symbolic link, which is not followed to a secret: give the file itself");
    if (fd < 0)
        return unexpected(std::string("cannot read it: ") + std::strerror(errno));
    // What was opened, not what the name pointed to a moment before.
    std::string why;
    if (::fstat(fd, &st) != 0)
        why = std::string("cannot read it: ") + std::strerror(errno);
    else if (!S_ISREG(st.st_mode))
        why = std::string(S_ISFIFO(st.st_mode)   ? "a FIFO"
                          : S_ISSOCK(st.st_mode) ? "a socket"
                                                 : "not a file") +
              ", not a regular file holding " + holding;
    else if (static_cast<std::size_t>(st.st_size) > most)
        why = "larger than " + std::to_string(most) + " bytes, too large for a file holding " + holding;
    else
        why = tooOpen(st.st_mode, path);
    if (!why.empty()) {
        ::close(fd);
        return unexpected(why);
    }
    Expected<std::string> read = readAtMost(fd, most);
    ::close(fd);
    return read;
}

}  // namespace

Expected<std::string> readTokenFile(const std::string& path)
{
    Expected<std::string> read = readPrivate(path, "a token", kLongestTokenFile);
    if (!read)
        return read;
    std::string token = std::move(*read);
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r'))
        token.pop_back();
    if (token.empty())
        return unexpected(std::string("the file holds no token"));
    if (token.size() > kLongestToken)
        return unexpected("the token is longer than " + std::to_string(kLongestToken) + " bytes");
    // It travels in a header: a line break or another control character would end it.
    for (const char c : token)
        if (static_cast<unsigned char>(c) < 0x21 || c == 0x7F)
            return unexpected(std::string("the token holds a space or a control character"));
    if (token.size() < kShortestToken)
        return unexpected("the token is shorter than " + std::to_string(kShortestToken) +
                          " characters: make one with head -c 32 /dev/urandom | base64");
    return token;
}

Expected<std::string> readPasswordFile(const std::string& path)
{
    Expected<std::string> read = readPrivate(path, "a password", 65536);
    if (!read)
        return read;
    std::string password = read->substr(0, read->find('\n'));
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    if (password.empty())
        return unexpected(std::string("the file holds no password"));
    return password;
}
