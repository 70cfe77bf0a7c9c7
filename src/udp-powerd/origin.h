// Where a received datagram came from and where it went, as the kernel reports them, and whether
// the packet could have carried its sender's address.
#pragma once

#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>

#include "failure.h"

/// The destination address of a datagram received with `message`, from its packet information
/// (IPV6_PKTINFO, or IP_PKTINFO on an IPv4 socket), an IPv4 destination in its mapped form;
/// nothing when no packet information came with it.
std::optional<in6_addr> packetDestination(const msghdr& message);

/// The sender's IP address as the permitted senders are compared with it, IPv4 in its mapped
/// form. On an IPv6 socket a mapped sender counts as IPv4 only when the packet came as IPv4,
/// which its mapped destination shows; a mapped source written into a native IPv6 packet is
/// forged, and the failure says what was wrong with the packet.
Result<in6_addr> senderAddress(const sockaddr_storage& sender, socklen_t length,
                               const std::optional<in6_addr>& destination);
