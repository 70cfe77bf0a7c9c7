// Where a datagram came from and where it went: the packet information, and the sender's
// address as the permitted senders are compared with it.
#include "origin.h"

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>

#include "address.h"

namespace {

in6_addr ip(const char* text)
{
    return parseIp(text).value();
}

sockaddr_storage sender(const char* text, sa_family_t family)
{
    sockaddr_storage address{};
    if (family == AF_INET) {
        auto& in = reinterpret_cast<sockaddr_in&>(address);
        in.sin_family = AF_INET;
        EXPECT_EQ(inet_pton(AF_INET, text, &in.sin_addr), 1) << text;
    } else {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
        in6.sin6_family = AF_INET6;
        EXPECT_EQ(inet_pton(AF_INET6, text, &in6.sin6_addr), 1) << text;
    }
    return address;
}

// What a datagram from `from` to `to` comes with on a socket of `family`.
std::string judge(const char* from, sa_family_t family, const char* to)
{
    sockaddr_storage address = sender(from, family);
    socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    std::optional<in6_addr> destination;
    if (to != nullptr)
        destination = ip(to);
    Result<in6_addr> result = senderAddress(address, length, destination);
    return result.ok() ? ipv6Text(result.value()) : "refused: " + result.failure();
}

TEST(SenderAddress, MappedCountsAsIPv4OnlyWhenThePacketCameAsIPv4)
{
    struct Case {
        const char* from;
        sa_family_t family;
        const char* to;  // the destination from the packet information; null: none came
        std::string result;
    };
    const Case cases[] = {
        // IPv4 on a dual-stack socket: both addresses mapped.
        {"::ffff:192.0.2.7", AF_INET6, "::ffff:192.0.2.1", "::ffff:192.0.2.7"},
        {"::ffff:192.0.2.7", AF_INET6, "::ffff:192.0.2.255", "::ffff:192.0.2.7"},
        {"::ffff:127.0.0.1", AF_INET6, "::ffff:127.0.0.1", "::ffff:127.0.0.1"},
        // A mapped source written into a native IPv6 packet.
        {"::ffff:127.0.0.1", AF_INET6, "fe80::1", "refused: IPv4-mapped source in an IPv6 packet to fe80::1"},
        {"::ffff:192.0.2.7", AF_INET6, "ff02::1", "refused: IPv4-mapped source in an IPv6 packet to ff02::1"},
        {"::ffff:192.0.2.7", AF_INET6, "2001:db8::1", "refused: IPv4-mapped source in an IPv6 packet to 2001:db8::1"},
        {"::ffff:192.0.2.7", AF_INET6, nullptr, "refused: IPv4-mapped source with no packet information"},
        // Other IPv6 sources are taken as they are, whatever the destination: IPv4-compatible,
        // NAT64 and the unspecified address are IPv6 addresses that no IPv4 entry matches.
        {"2001:db8::7", AF_INET6, "2001:db8::1", "2001:db8::7"},
        {"fe80::2", AF_INET6, "ff02::1", "fe80::2"},
        {"::c000:207", AF_INET6, "fe80::1", "::c000:207"},
        {"64:ff9b::c000:207", AF_INET6, "2001:db8::1", "64:ff9b::c000:207"},
        {"::", AF_INET6, "fe80::1", "::"},
        {"::1", AF_INET6, nullptr, "::1"},
        // An IPv4 socket: the sender in its mapped form.
        {"192.0.2.7", AF_INET, "::ffff:192.0.2.1", "::ffff:192.0.2.7"},
        {"192.0.2.7", AF_INET, nullptr, "::ffff:192.0.2.7"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(judge(c.from, c.family, c.to), c.result) << c.from << " to " << (c.to ? c.to : "(none)");
}

TEST(SenderAddress, NotAnIPAddress)
{
    sockaddr_storage address = sender("::ffff:192.0.2.7", AF_INET6);
    EXPECT_EQ(senderAddress(address, sizeof(sockaddr_in6) - 1, ip("192.0.2.1")).failure(), "not an IP address");
    address.ss_family = AF_UNIX;
    EXPECT_EQ(senderAddress(address, sizeof address, std::nullopt).failure(), "not an IP address");
}

// A message with the given control messages, as recvmsg fills it.
class Control {
public:
    template <class T>
    void add(int level, int type, const T& data, size_t length = sizeof(T))
    {
        auto* header = reinterpret_cast<cmsghdr*>(buffer_ + used_);
        header->cmsg_level = level;
        header->cmsg_type = type;
        header->cmsg_len = CMSG_LEN(length);
        std::memcpy(CMSG_DATA(header), &data, std::min(length, sizeof data));
        used_ += CMSG_SPACE(length);
    }

    msghdr message()
    {
        msghdr m{};
        m.msg_control = used_ > 0 ? buffer_ : nullptr;
        m.msg_controllen = used_;
        return m;
    }

private:
    alignas(cmsghdr) char buffer_[256]{};
    size_t used_ = 0;
};

TEST(PacketDestination, FromEitherKindOfPacketInformation)
{
    in6_pktinfo six{ip("ff02::1"), 3};
    in_pktinfo four{};
    four.ipi_ifindex = 2;
    inet_pton(AF_INET, "192.0.2.1", &four.ipi_spec_dst);  // the local address: not the destination
    inet_pton(AF_INET, "192.0.2.255", &four.ipi_addr);
    int other = 1;

    Control v6;
    v6.add(SOL_SOCKET, SO_TIMESTAMP, other);
    v6.add(IPPROTO_IPV6, IPV6_PKTINFO, six);
    msghdr m = v6.message();
    EXPECT_EQ(ipv6Text(packetDestination(m).value()), "ff02::1");

    Control v4;
    v4.add(IPPROTO_IP, IP_PKTINFO, four);
    m = v4.message();
    EXPECT_EQ(ipv6Text(packetDestination(m).value()), "::ffff:192.0.2.255");

    Control none;
    m = none.message();
    EXPECT_FALSE(packetDestination(m).has_value());

    Control shortened;  // too short to hold what it claims to be
    shortened.add(IPPROTO_IPV6, IPV6_PKTINFO, six, sizeof six - 4);
    m = shortened.message();
    EXPECT_FALSE(packetDestination(m).has_value());
}

}  // namespace
