// The text of a sender's address.
#include "address.h"

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <net/if.h>

namespace {

// Builds socket addresses by hand and compares the exact text that addressText returns for them.
// The two helpers zero a sockaddr_storage, fill it through the family's own struct and return it
// by value, with the port in network byte order. The tests pass that storage with a length, since
// the result depends on both: a length too short for the family gives "?".
sockaddr_storage v4(const char* ip, uint16_t port)
{
    sockaddr_storage address{};
    auto& in = reinterpret_cast<sockaddr_in&>(address);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    inet_pton(AF_INET, ip, &in.sin_addr);
    return address;
}

sockaddr_storage v6(const char* ip, uint16_t port, uint32_t scope = 0)
{
    sockaddr_storage address{};
    auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    in6.sin6_scope_id = scope;
    // A literal that does not parse fails here under its own name, not later as a puzzling text
    // mismatch.
    EXPECT_EQ(inet_pton(AF_INET6, ip, &in6.sin6_addr), 1) << ip;
    return address;
}

TEST(AddressText, IPv4AndMappedAsDottedQuad)
{
    EXPECT_EQ(addressText(v4("192.0.2.7", 40000), sizeof(sockaddr_in)), "192.0.2.7:40000");
    EXPECT_EQ(addressText(v4("0.0.0.0", 8822), sizeof(sockaddr_in)), "0.0.0.0:8822");
    EXPECT_EQ(addressText(v6("::ffff:192.0.2.7", 40000), sizeof(sockaddr_in6)), "192.0.2.7:40000");
}

TEST(AddressText, IPv6InRfc5952Form)
{
    const std::pair<const char*, const char*> cases[] = {
        {"::", "[::]:1"},
        {"::1", "[::1]:1"},
        {"2001:DB8:0:0:0:0:0:1", "[2001:db8::1]:1"},
        {"2001:db8:0:0:1:0:0:1", "[2001:db8::1:0:0:1]:1"},  // the first of equal runs
        {"2001:db8:0:1:0:0:0:1", "[2001:db8:0:1::1]:1"},    // the longest run
        {"2001:db8:0:1:1:1:1:1", "[2001:db8:0:1:1:1:1:1]:1"},  // no "::" for one zero field
        {"2001:0db8:00aa::0001", "[2001:db8:aa::1]:1"},
        {"::1.2.3.4", "[::102:304]:1"},  // glibc would write a dotted quad
        {"::0.1.0.0", "[::1:0]:1"},
        {"::0.0.1.2", "[::102]:1"},
        {"::1:102:304", "[::1:102:304]:1"},  // outside ::/96: no dotted form
        {"::ffff:0:1.2.3.4", "[::ffff:0:102:304]:1"},
        {"fe80::1", "[fe80::1]:1"},
    };
    for (auto [ip, text] : cases)
        EXPECT_EQ(addressText(v6(ip, 1), sizeof(sockaddr_in6)), text) << ip;
}

TEST(AddressText, Zone)
{
    unsigned loopback = if_nametoindex("lo");
    // Index 0 means no such interface, and as a scope it would mean no zone.
    ASSERT_NE(loopback, 0u);
    EXPECT_EQ(addressText(v6("fe80::1", 40000, loopback), sizeof(sockaddr_in6)), "[fe80::1%lo]:40000");
    // An index that no interface is expected to have, so the zone falls back to the number.
    EXPECT_EQ(addressText(v6("fe80::1", 40000, 987654), sizeof(sockaddr_in6)), "[fe80::1%987654]:40000");
    EXPECT_EQ(addressText(v6("fe80::1", 40000, 0), sizeof(sockaddr_in6)), "[fe80::1]:40000");
}

TEST(AddressText, OtherFamilyOrShortLength)
{
    sockaddr_storage unix{};
    unix.ss_family = AF_UNIX;
    EXPECT_EQ(addressText(unix, sizeof unix), "?");
    // One byte less than the family's struct is already refused, though the storage behind it is
    // complete.
    EXPECT_EQ(addressText(v4("192.0.2.7", 1), sizeof(sockaddr_in) - 1), "?");
    EXPECT_EQ(addressText(v6("::1", 1), sizeof(sockaddr_in6) - 1), "?");
}

}  // namespace
