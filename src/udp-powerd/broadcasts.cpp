// The addresses that no datagram comes from and no answer may go to: broadcast, multicast and
// unspecified ones, the broadcast addresses of this host's interfaces among them.
#include "broadcasts.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

#include "address.h"
#include "errtext.h"

Broadcasts::~Broadcasts()
{
    if (changes_ >= 0)
        close(changes_);
}

Result<std::optional<std::string>> Broadcasts::forged(const in6_addr& source)
{
    // Written only for a forged source: the plain answer costs no text.
    auto because = [&](std::string_view what) {
        return std::optional<std::string>("source " + ipText(source) + " is " + std::string(what));
    };
    if (IN6_IS_ADDR_UNSPECIFIED(&source))
        return because("the unspecified address");
    if (IN6_IS_ADDR_MULTICAST(&source))
        return because("a multicast address");
    // IPv6 has no broadcast: all-nodes is a multicast address.
    if (!IN6_IS_ADDR_V4MAPPED(&source))
        return std::optional<std::string>();
    in_addr_t v4;
    std::memcpy(&v4, &source.s6_addr[12], sizeof v4);
    if (v4 == htonl(INADDR_ANY))
        return because("the unspecified address");
    if (v4 == htonl(INADDR_BROADCAST))
        return because("the limited broadcast address");
    if (IN_MULTICAST(ntohl(v4)))
        return because("a multicast address");
    if (Status failure = refresh())
        return Failure{failure->text};
    if (std::find(addresses_.begin(), addresses_.end(), v4) == addresses_.end())
        return std::optional<std::string>();
    return because("a broadcast address of this host");
}

// The interfaces are read with getifaddrs only when they may have changed: the socket below
// hears of every change, so that an answer usually costs one receive that finds nothing.
// getifaddrs itself costs two netlink dumps (about 20 to 30 us here), which the answered path
// should not pay every time.
Status Broadcasts::refresh()
{
    if (changes_ >= 0) {
        char message[256];  // only whether anything came matters; the rest is dropped
        for (;;) {
            ssize_t n = recv(changes_, message, sizeof message, MSG_DONTWAIT | MSG_TRUNC);
            if (n >= 0 || errno == ENOBUFS) {  // ENOBUFS: changes were lost, so something changed
                stale_ = true;
                continue;
            }
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                close(changes_);
                changes_ = -1;
            }
            break;
        }
    }
    if (changes_ < 0) {
        // Told of changes before the read below, so that none after it goes unheard.
        int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (fd < 0)
            return Failure{"socket: " + errorText(errno)};
        sockaddr_nl groups{};
        groups.nl_family = AF_NETLINK;
        groups.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
        if (bind(fd, reinterpret_cast<sockaddr*>(&groups), sizeof groups) != 0) {
            int err = errno;
            close(fd);
            return Failure{"bind netlink: " + errorText(err)};
        }
        changes_ = fd;
        stale_ = true;
    }
    if (!stale_)
        return std::nullopt;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return Failure{"getifaddrs: " + errorText(errno)};
    addresses_.clear();
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        in_addr_t address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
        // Without IFF_BROADCAST the same field holds a point-to-point peer, a host like any other;
        // for an address given no broadcast address glibc puts the address itself there.
        if ((entry->ifa_flags & IFF_BROADCAST) != 0 && entry->ifa_broadaddr != nullptr) {
            in_addr_t broadcast = reinterpret_cast<const sockaddr_in*>(entry->ifa_broadaddr)->sin_addr.s_addr;
            if (broadcast != address)
                addresses_.push_back(broadcast);
        }
        if (entry->ifa_netmask == nullptr)
            continue;
        // The kernel takes the highest address of a prefix as a broadcast address as well, whether
        // or not the address was given one (its local routing table shows it), and older kernels
        // the lowest too; neither is any host's own address, except in a /31 or /32.
        in_addr_t mask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr;
        if (ntohl(mask) >= 0xfffffffeu)
            continue;
        addresses_.push_back((address & mask) | ~mask);
        addresses_.push_back(address & mask);
    }
    freeifaddrs(list);
    stale_ = false;
    return std::nullopt;
}
