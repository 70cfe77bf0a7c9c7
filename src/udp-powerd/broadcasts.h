// The addresses that no datagram comes from and no answer may go to: broadcast, multicast and
// unspecified ones, the broadcast addresses of this host's interfaces among them.
#pragma once

#include <netinet/in.h>
#include <optional>
#include <string>
#include <vector>

#include "failure.h"

/// This host's broadcast addresses, read when an answer needs them and read again only after
/// the kernel has reported a change of addresses or links since.
class Broadcasts {
public:
    Broadcasts() = default;
    ~Broadcasts();
    Broadcasts(const Broadcasts&) = delete;
    Broadcasts& operator=(const Broadcasts&) = delete;

    /// Why `source` (IPv4 in its mapped form) cannot be a sender's own address: it is
    /// 255.255.255.255, a multicast or an unspecified address, or the broadcast address of a
    /// local interface; nothing when it can be. A failure when the interfaces cannot be read.
    Result<std::optional<std::string>> forged(const in6_addr& source);

private:
    Status refresh();
    int changes_ = -1;  // a netlink socket told of every change of IPv4 addresses and of links
    bool stale_ = true;
    std::vector<in_addr_t> addresses_;  // network byte order
};
