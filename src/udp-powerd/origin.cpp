// Where a received datagram came from and where it went, as the kernel reports them, and whether
// the packet could have carried its sender's address.
#include "origin.h"

#include <cstring>

#include "address.h"

std::optional<in6_addr> packetDestination(const msghdr& message)
{
    for (const cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(const_cast<msghdr*>(&message), const_cast<cmsghdr*>(header))) {
        if (header->cmsg_level == IPPROTO_IPV6 && header->cmsg_type == IPV6_PKTINFO &&
            header->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
            in6_pktinfo info;
            std::memcpy(&info, CMSG_DATA(header), sizeof info);
            return info.ipi6_addr;
        }
        if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO &&
            header->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(header), sizeof info);
            return mappedAddress(info.ipi_addr);  // the header's destination, not the local address
        }
    }
    return std::nullopt;
}

Result<in6_addr> senderAddress(const sockaddr_storage& sender, socklen_t length,
                               const std::optional<in6_addr>& destination)
{
    if (sender.ss_family == AF_INET && length >= sizeof(sockaddr_in))
        return mappedAddress(reinterpret_cast<const sockaddr_in&>(sender).sin_addr);
    if (sender.ss_family != AF_INET6 || length < sizeof(sockaddr_in6))
        return Failure{"not an IP address"};
    const in6_addr& source = reinterpret_cast<const sockaddr_in6&>(sender).sin6_addr;
    if (!IN6_IS_ADDR_V4MAPPED(&source))
        return source;
    // The kernel shows an IPv4 packet on a dual-stack socket with both of its addresses mapped.
    // A mapped address never appears on the wire, so one in a native IPv6 packet was written
    // there to pass for an IPv4 sender; such a packet's destination is an IPv6 address.
    if (!destination)
        return Failure{"IPv4-mapped source with no packet information"};
    if (!IN6_IS_ADDR_V4MAPPED(&*destination))
        return Failure{"IPv4-mapped source in an IPv6 packet to " + ipv6Text(*destination)};
    return source;
}
