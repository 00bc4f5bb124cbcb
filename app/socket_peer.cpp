/*
 * Decides whether the process at the other end of a connected local socket may be spoken to.
 * trustServer gets the kernel's credentials through SocketPeer::of, then tries its grounds for
 * acceptance in turn; the first that holds ends the check. If none does, describe words the peer
 * for the refusal.
 */
#include "app/socket_peer.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::string userName(uid_t uid)
{
    // The strings in entry point into buffer, so the name is copied into the return value before
    // buffer goes.
    passwd entry{}, *found = nullptr;
    std::vector<char> buffer(4096);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return found->pw_name;
    return {};
}

// A folder only root could have given to owner: owner's own, closed to others' writes, in a
// folder of root's that is closed to them too.
bool givenByRoot(const std::filesystem::path& folder, uid_t owner)
{
    struct stat own {
    }, parent{};
    // lstat does not follow a link, so a link in the folder's place fails S_ISDIR. Mask 022 picks
    // the write bits of group and others: 0755 passes, 0775 leaves 020 and fails. The parent
    // counts too, since whoever may write there could swap the folder.
    return ::lstat(folder.c_str(), &own) == 0 && S_ISDIR(own.st_mode) && own.st_uid == owner &&
           (own.st_mode & 022) == 0 && ::lstat(folder.parent_path().c_str(), &parent) == 0 &&
           S_ISDIR(parent.st_mode) && parent.st_uid == 0 && (parent.st_mode & 022) == 0;
}

}  // namespace

Expected<SocketPeer> SocketPeer::of(int fd)
{
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return unexpected(std::string("the system does not say who answers on it (") + std::strerror(errno) +
                          ")");
    return SocketPeer{credentials.pid, credentials.uid, credentials.gid};
}

std::string SocketPeer::describe() const
{
    const std::string name = userName(uid);
    std::string text = (name.empty() ? "a user" : "user " + name) + " (uid " + std::to_string(uid) + ")";
    if (pid > 0) {
        std::string program;
        std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), program);
        text += ", PID " + std::to_string(pid) + (program.empty() ? "" : " (" + program + ")");
    }
    return text;
}

Expected<void> trustServer(int fd, const std::filesystem::path& socket, const std::string& device)
{
    const Expected<SocketPeer> peer = SocketPeer::of(fd);
    if (!peer)
        return unexpected("Refusing the service at " + socket.string() + ": " + peer.error());
    if (peer->uid == 0 || peer->uid == ::geteuid())
        return {};
    // stat follows links, so a by-id name yields the owner of the device node itself; an empty or
    // vanished device skips this ground.
    struct stat port {};
    if (!device.empty() && ::stat(device.c_str(), &port) == 0 && port.st_uid == peer->uid)
        return {};
    if (givenByRoot(socket.parent_path(), peer->uid))
        return {};
    return unexpected(
        "Refusing the service at " + socket.string() + ": it is answered by " + peer->describe() +
        ", which is neither root, this user" + (device.empty() ? "" : ", the owner of " + device) +
        " nor the user of a folder root made for it; nothing was sent to it, as another user may "
        "have moved the service's socket away and be listening in its place");
}
