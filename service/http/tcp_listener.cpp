/*
 * Opens a non-blocking TCP listening socket on an IP address given as text, and tells separately
 * whether this machine has that address now. The two belong together: the socket is bound so that
 * an address not yet on any interface is accepted, and a successful listen therefore does not show
 * that clients can reach it. Both read the text through parse, which takes literals only and looks
 * up no names. The returned descriptor is the caller's to close.
 */
#include "service/http/tcp_listener.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct Address {
    sockaddr_storage storage{};
    socklen_t size = 0;
    bool v6 = false;
};

// Tries IPv4, then IPv6; size and v6 are set only on success, so out must not be used after false.
bool parse(const std::string& text, std::uint16_t port, Address& out)
{
    auto* a4 = reinterpret_cast<sockaddr_in*>(&out.storage);
    if (::inet_pton(AF_INET, text.c_str(), &a4->sin_addr) == 1) {
        a4->sin_family = AF_INET;
        a4->sin_port = htons(port);
        out.size = sizeof(sockaddr_in);
        return true;
    }
    // The IPv6 fields overlay the same bytes, so nothing of the IPv4 attempt may remain, in the
    // flow label or scope for instance.
    out.storage = {};
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    if (::inet_pton(AF_INET6, text.c_str(), &a6->sin6_addr) == 1) {
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(port);
        out.size = sizeof(sockaddr_in6);
        out.v6 = true;
        return true;
    }
    return false;
}

}  // namespace

Expected<int> listenOnTcp(const std::string& address, std::uint16_t port)
{
    const std::string where = "cannot listen on " + address + ":" + std::to_string(port) + ": ";
    Address a;
    if (!parse(address, port, a))
        return unexpected(where + "not an IP address");
    const int fd = ::socket(a.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return unexpected(where + std::strerror(errno));
    const int on = 1;
    // A restart binds while the last run's connections wait out TIME_WAIT; an IPv6 address
    // is IPv6's alone, as "[::]" was before.
    bool set = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
    // FREEBIND lets bind succeed before the address is configured, as when the service starts
    // ahead of the network. The && chain stops at the first option that fails, which leaves errno
    // describing that failure for the message below.
    if (a.v6)
        set = set && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) == 0 &&
              ::setsockopt(fd, IPPROTO_IPV6, IPV6_FREEBIND, &on, sizeof on) == 0;
    else
        set = set && ::setsockopt(fd, IPPROTO_IP, IP_FREEBIND, &on, sizeof on) == 0;
    if (!set || ::bind(fd, reinterpret_cast<const sockaddr*>(&a.storage), a.size) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        // Saved first, because close may change errno.
        const int failed = errno;
        ::close(fd);
        return unexpected(where + std::strerror(failed));
    }
    return fd;
}

bool addressIsUp(const std::string& address)
{
    Address wanted;
    // The port plays no part in the comparison, so 0 will do. Text that is no address is never up.
    if (!parse(address, 0, wanted))
        return false;
    if (wanted.v6 ? IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<sockaddr_in6*>(&wanted.storage)->sin6_addr)
                  : reinterpret_cast<sockaddr_in*>(&wanted.storage)->sin_addr.s_addr == htonl(INADDR_ANY))
        return true;
    // All of 127.0.0.0/8 is this machine's, though an interface lists 127.0.0.1 alone.
    if (!wanted.v6 && (ntohl(reinterpret_cast<sockaddr_in*>(&wanted.storage)->sin_addr.s_addr) >> 24) == 127)
        return true;
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0)
        return true;  // cannot tell: say nothing
    bool found = false;
    for (const ifaddrs* i = all; i && !found; i = i->ifa_next) {
        // An interface entry may have no address at all, and the family has to match before the
        // casts below read it as IPv4 or IPv6.
        if (!i->ifa_addr || i->ifa_addr->sa_family != wanted.storage.ss_family)
            continue;
        // Compares the address bytes alone; port and scope would differ between an interface's
        // entry and the parsed text.
        if (wanted.v6)
            found = std::memcmp(&reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr,
                                &reinterpret_cast<const sockaddr_in6*>(&wanted.storage)->sin6_addr,
                                sizeof(in6_addr)) == 0;
        else
            found = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr ==
                    reinterpret_cast<const sockaddr_in*>(&wanted.storage)->sin_addr.s_addr;
    }
    ::freeifaddrs(all);
    return found;
}
