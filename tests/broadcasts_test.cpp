// The addresses that no datagram comes from and no answer may go to, this host's broadcast
// addresses among them as its interfaces change.
#include "broadcasts.h"

#include <gtest/gtest.h>

#include "address.h"
#include "support.h"

namespace {

// What `broadcasts` makes of `text`: the reason, "" for an address that may be a sender's, or
// "failure: ..." when the interfaces cannot be read.
std::string judged(Broadcasts& broadcasts, const char* text)
{
    Result<std::optional<std::string>> forged = broadcasts.forged(parseIp(text).value());
    if (!forged.ok())
        return "failure: " + forged.failure();
    return forged.value().value_or("");
}

TEST(Broadcasts, NoSenderHasTheseAddresses)
{
    struct Case {
        const char* address;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"255.255.255.255", "source 255.255.255.255 is the limited broadcast address"},
        {"224.0.0.1", "source 224.0.0.1 is a multicast address"},
        {"239.255.255.250", "source 239.255.255.250 is a multicast address"},
        {"0.0.0.0", "source 0.0.0.0 is the unspecified address"},
        {"::", "source :: is the unspecified address"},
        {"ff02::1", "source ff02::1 is a multicast address"},
        {"ff05::2", "source ff05::2 is a multicast address"},
        // A sender's addresses, and an IPv4 one next to the limits above.
        {"192.0.2.7", ""},
        {"223.255.255.255", ""},
        {"240.0.0.1", ""},
        {"fe80::1", ""},
        {"2001:db8::ff", ""},
    };
    Broadcasts broadcasts;
    for (const Case& c : cases)
        EXPECT_EQ(judged(broadcasts, c.address), c.reason) << c.address;
}

// The broadcast addresses of the interfaces as they are when asked: an address added, or taken
// away, after a first look is seen at the next.
TEST(Broadcasts, TheInterfacesAsTheyAreNow)
{
    std::string why;
    if (!test::enterPrivateNetwork(&why))
        GTEST_SKIP() << why;
    ASSERT_TRUE(test::shell("ip link add d0 type bridge && ip link set d0 up && ip addr add 10.99.0.1/24 brd + dev d0"));
    std::string broadcast = "source 10.99.0.255 is a broadcast address of this host";
    Broadcasts broadcasts;
    EXPECT_EQ(judged(broadcasts, "10.99.0.255"), broadcast);
    EXPECT_EQ(judged(broadcasts, "10.99.0.1"), "");
    EXPECT_EQ(judged(broadcasts, "10.98.255.255"), "");
    // The highest and lowest of every prefix, given as a broadcast address or not (loopback's
    // 127.0.0.1/8 has none given); in a /31 or /32, both are hosts.
    EXPECT_EQ(judged(broadcasts, "127.255.255.255"), "source 127.255.255.255 is a broadcast address of this host");
    ASSERT_TRUE(test::shell("ip addr add 10.97.0.1/20 brd 10.97.0.255 dev d0 && ip addr add 10.96.0.1/31 dev d0 && "
                            "ip addr add 10.95.0.1/32 dev d0"));
    for (const char* address : {"10.97.0.255", "10.97.15.255", "10.97.0.0"})
        EXPECT_EQ(judged(broadcasts, address), "source " + std::string(address) + " is a broadcast address of this host");
    for (const char* address : {"10.97.0.1", "10.97.16.0", "10.96.0.0", "10.96.0.1", "10.95.0.1"})
        EXPECT_EQ(judged(broadcasts, address), "") << address;

    ASSERT_TRUE(test::shell("ip addr add 10.98.0.1/16 brd + dev d0"));
    EXPECT_EQ(judged(broadcasts, "10.98.255.255"), "source 10.98.255.255 is a broadcast address of this host");
    ASSERT_TRUE(test::shell("ip addr del 10.99.0.1/24 dev d0"));
    EXPECT_EQ(judged(broadcasts, "10.99.0.255"), "");
    // A link that goes: its addresses go with it.
    ASSERT_TRUE(test::shell("ip link del d0"));
    EXPECT_EQ(judged(broadcasts, "10.98.255.255"), "");
}

}  // namespace
