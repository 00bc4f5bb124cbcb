/*
 * Works out where the service's Unix socket belongs, prepares the folder around it and opens the
 * listening descriptor. The order in listenAt carries the safety: the path must fit an address,
 * the folder must pass its ownership and mode checks, a stale socket is removed only after a trial
 * connection fails, and the final mode is set before the socket starts to listen. Errors travel
 * back as text in Expected, and steps after the socket call that fail go through one cleanup
 * lambda.
 */
#include "service/local_socket.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace LocalSocket {

namespace {

// Empty when the path and its terminating null do not fit in sun_path: with Linux's 108 bytes, a
// path of 107 bytes is the longest accepted. The strict size check is what keeps the copy below
// within the array.
std::optional<sockaddr_un> addressOf(const std::filesystem::path& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.native().size() >= sizeof address.sun_path)
        return std::nullopt;
    std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
    return address;
}

// The error number is a parameter rather than read from errno here, since callers clean up first
// and that may overwrite it.
std::string failed(const std::filesystem::path& path, const std::string& what, int err)
{
    return "cannot listen on " + path.string() + ": " + what + " (" + std::strerror(err) + ")";
}

std::string userName(uid_t uid)
{
    passwd entry{}, *found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found)
        return std::string("user ") + found->pw_name + " (uid " + std::to_string(uid) + ")";
    return "uid " + std::to_string(uid);
}

std::string groupName(gid_t gid)
{
    group entry{}, *found = nullptr;
    char buffer[4096];
    if (::getgrgid_r(gid, &entry, buffer, sizeof buffer, &found) == 0 && found)
        return std::string("\"") + found->gr_name + "\"";
    return std::to_string(gid);
}

// The socket's folder, this user's own and closed to others' writes; made when missing (its
// missing parents 0700) and then true. Refused, with the reason, when it is another's.
Expected<bool> ownFolder(const std::filesystem::path& folder, std::optional<gid_t> group)
{
    bool made = false;
    struct stat st {};
    // lstat does not follow a symbolic link, so a link in the folder's place is judged as a link
    // and refused below as not a folder.
    if (::lstat(folder.c_str(), &st) != 0 && errno == ENOENT) {
        std::vector<std::filesystem::path> parents;
        // Climbs from the folder's parent to the first ancestor that exists, noting the missing
        // ones. The root is its own parent, so without the break a climb that got there would
        // never end.
        for (std::filesystem::path p = folder.parent_path(); !p.empty() && ::access(p.c_str(), F_OK) != 0;
             p = p.parent_path()) {
            parents.push_back(p);
            if (p == p.root_path())
                break;
        }
        // Outermost first, as mkdir makes one level at a time. Results are not looked at: if a
        // parent could not be made, the folder's own mkdir fails and reports it.
        for (auto p = parents.rbegin(); p != parents.rend(); ++p)
            ::mkdir(p->c_str(), 0700);
        if (::mkdir(folder.c_str(), 0700) == 0) {
            made = true;
            // An owner of -1 leaves the owner as it is. The group's access is opened only once the
            // folder has the right group; otherwise it stays 0700.
            if (group && ::chown(folder.c_str(), static_cast<uid_t>(-1), *group) == 0)
                ::chmod(folder.c_str(), 0750);
        } else if (errno != EEXIST)
            return unexpected("cannot listen in " + folder.string() + ": the folder cannot be made (" +
                              std::strerror(errno) + ")");
    }
    // Looked at afresh, so a folder just made, one found, and one that appeared in between
    // (EEXIST) all face the same checks.
    if (::lstat(folder.c_str(), &st) != 0)
        return unexpected("cannot listen in " + folder.string() + ": " + std::strerror(errno));
    const std::string refused = "cannot listen in " + folder.string() + ": ";
    if (!S_ISDIR(st.st_mode))
        return unexpected(refused + "it is not a folder");
    if (st.st_uid != ::geteuid())
        return unexpected(refused + "the folder belongs to " + userName(st.st_uid) +
                          ", not to this service's user: its owner could move the socket away and listen in "
                          "its place; remove the folder, or give the service a runtime folder of its own");
    // 022 is the write bit of group and of others: 0750 passes, 0775 is refused.
    if (st.st_mode & 022) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return unexpected(refused + "others may write in the folder (mode " + mode +
                          "): any of them could move the socket away and listen in its place; chmod go-w it");
    }
    return made;
}

}  // namespace

std::filesystem::path folder()
{
    // systemd separates several runtime folders with colons, and the first is used:
    // "/run/a:/run/b" gives "/run/a".
    if (const char* runtime = std::getenv("RUNTIME_DIRECTORY"); runtime && *runtime)
        return std::string(runtime).substr(0, std::string(runtime).find(':'));
    if (const char* user = std::getenv("XDG_RUNTIME_DIR"); user && *user)
        return std::filesystem::path(user) / "tavolin";
    return {};
}

// Only the last part of the device's path counts: "/dev/ttyUSB0" becomes "ttyUSB0.sock" in the
// runtime folder.
std::filesystem::path forPort(const std::string& device)
{
    const std::filesystem::path runtime = folder();
    if (runtime.empty())
        return {};
    return runtime / (std::filesystem::path(device).filename().string() + ".sock");
}

bool answers(const std::filesystem::path& path)
{
    struct stat st {};
    const auto address = addressOf(path);
    if (!address || ::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
        return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool taken =
        fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0;
    if (fd >= 0)
        ::close(fd);
    return taken;
}

// On success the caller owns the returned descriptor, which is non-blocking and closed on exec;
// the socket file stays until someone unlinks it.
Expected<int> listenAt(const std::filesystem::path& path, std::optional<gid_t> group, std::string* note)
{
    const auto address = addressOf(path);
    if (!address)
        return unexpected("cannot listen on " + path.string() + ": the path is too long for a socket");
    const Expected<bool> made = ownFolder(path.parent_path(), group);
    if (!made)
        return unexpected(made.error());
    // Whatever fails from here leaves nothing made here behind.
    const auto undo = [&](int fd, bool bound) {
        if (fd >= 0)
            ::close(fd);
        if (bound)
            ::unlink(path.c_str());
        if (*made)
            ::rmdir(path.parent_path().c_str());
    };
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            return unexpected("cannot listen on " + path.string() + ": a file that is not a socket is there");
        if (answers(path))
            return unexpected("cannot listen on " + path.string() +
                              ": another service answers there, so the port is served already");
        ::unlink(path.c_str());  // left by a service that was killed
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        // Saved before undo, whose own system calls may change errno.
        const int err = errno;
        undo(-1, false);
        return unexpected(failed(path, "no socket", err));
    }
    // The file is made with the socket's own mode: this user's alone until the group is given.
    ::fchmod(fd, 0600);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
        const int err = errno;
        // Not bound, so undo leaves the path alone: whatever is there now was not made by this
        // call.
        undo(fd, false);
        return unexpected(failed(path, "cannot bind it", err));
    }
    // Widened to 0660 only after the group was given; with a failed chown, that mode would open
    // the socket to whichever group the file already has.
    mode_t mode = 0600;
    if (group) {
        if (::chown(path.c_str(), static_cast<uid_t>(-1), *group) == 0)
            mode = 0660;
        else if (note)
            *note = "the socket " + path.string() + " is this user's alone (0600): the port's group " +
                    groupName(*group) + " cannot be given to it (" + std::strerror(errno) +
                    "); to let its members use it, run the service as a member of that group";
    }
    // Until listen succeeds connections are refused, so no client gets in before the mode is
    // final.
    if (::chmod(path.c_str(), mode) != 0 || ::listen(fd, 64) != 0) {
        const int err = errno;
        undo(fd, true);
        return unexpected(failed(path, "cannot listen on it", err));
    }
    return fd;
}

}  // namespace LocalSocket
