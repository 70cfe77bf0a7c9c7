// Where a command goes: HOST as an address to send to, the address to sign, and whether many
// hosts may answer.
#include "target.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <net/if.h>
#include <utility>
#include <vector>

#include "address.h"
#include "errtext.h"

namespace {

constexpr const char* kPort = "8822";

// getaddrinfo's failure text, in lower case like every other.
std::string lookupText(int err)
{
    if (err == EAI_SYSTEM)
        return errorText(errno);
    std::string text = gai_strerror(err);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

// The broadcast address of each of this host's IPv4 interfaces that has one, with its name: the
// one it was given, or else the last address of its prefix, which the kernel takes as such.
std::vector<std::pair<in_addr, std::string>> localBroadcasts()
{
    std::vector<std::pair<in_addr, std::string>> found;
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0)
        return found;
    for (ifaddrs* i = all; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_BROADCAST))
            continue;
        in_addr own = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
        in_addr broadcast{};
        if (i->ifa_broadaddr != nullptr)
            broadcast = reinterpret_cast<sockaddr_in*>(i->ifa_broadaddr)->sin_addr;
        // Without a broadcast address of its own, glibc gives the interface's address there.
        uint32_t mask = i->ifa_netmask != nullptr ? ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr) : 0;
        if ((broadcast.s_addr == 0 || broadcast.s_addr == own.s_addr) && mask != 0 && ~mask > 1)
            broadcast.s_addr = own.s_addr | htonl(~mask);
        else if (broadcast.s_addr == own.s_addr)
            broadcast.s_addr = 0;
        if (broadcast.s_addr != 0)
            found.emplace_back(broadcast, i->ifa_name);
    }
    freeifaddrs(all);
    return found;
}

std::string localBroadcastsText()
{
    std::string text;
    for (const auto& [address, name] : localBroadcasts())
        text += (text.empty() ? "" : ", ") + ipText(mappedAddress(address)) + " (" + name + ")";
    return text;
}

bool isLocalBroadcast(const in_addr& address)
{
    for (const auto& [broadcast, name] : localBroadcasts())
        if (broadcast.s_addr == address.s_addr)
            return true;
    return false;
}

// Why a command must not be signed for `address`, with a hint; nothing when it may be.
std::optional<std::string> refusal(const in6_addr& address)
{
    std::string text = ipText(address);
    std::string hint;
    if (IN6_IS_ADDR_UNSPECIFIED(&address) || text == "0.0.0.0")
        hint = text + ": the unspecified address names no host";
    else if (text == "255.255.255.255")
        hint = text + ": the limited broadcast means the same on every segment, so a command signed for it "
                      "would be valid at every site";
    else
        return std::nullopt;
    std::string broadcasts = localBroadcastsText();
    return hint + "; name the host, or the segment's own broadcast address" +
           (broadcasts.empty() ? std::string() : " (here: " + broadcasts + ")");
}

}  // namespace

Result<Target> resolveTarget(const std::string& host, int family, const std::optional<std::string>& signedAs)
{
    // The address to sign, in the form that the daemon writes: "2001:DB8:0::1" is "2001:db8::1".
    std::optional<std::string> named;
    if (signedAs) {
        std::optional<in6_addr> literal = parseIp(*signedAs);
        if (!literal)
            return Failure{"-a " + quotedText(*signedAs) + ": not an IP address (no zone, no brackets)"};
        if (std::optional<std::string> refused = refusal(*literal))
            return Failure{"-a " + *refused};
        named = ipText(*literal);
    }

    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_family = family;
    // A literal without AI_ADDRCONFIG, which would refuse every IPv6 literal, ::1 among them, on
    // a host whose only IPv6 address is loopback; a name with it, so that its first address is of
    // a family that this host has.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    int err = getaddrinfo(host.c_str(), kPort, &hints, &found);
    if (err == EAI_NONAME || err == EAI_ADDRFAMILY || (err == EAI_FAMILY && family != AF_UNSPEC)) {
        hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
        err = getaddrinfo(host.c_str(), kPort, &hints, &found);
    }
    if (err != 0)
        return Failure{"lookup " + host + ": " + lookupText(err)};
    Target target;
    target.host = host;
    std::memcpy(&target.address, found->ai_addr, found->ai_addrlen);
    target.length = found->ai_addrlen;
    freeaddrinfo(found);

    in6_addr address{};
    if (target.address.ss_family == AF_INET) {
        address = mappedAddress(reinterpret_cast<sockaddr_in&>(target.address).sin_addr);
    } else {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(target.address);
        address = in6.sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
            // An IPv4-mapped address is IPv4: sent as IPv4, it arrives at the IPv4 address.
            sockaddr_in in{};
            in.sin_family = AF_INET;
            in.sin_port = in6.sin6_port;
            std::memcpy(&in.sin_addr, &in6.sin6_addr.s6_addr[12], sizeof in.sin_addr);
            target.address = {};
            std::memcpy(&target.address, &in, sizeof in);
            target.length = sizeof in;
        } else if ((IN6_IS_ADDR_LINKLOCAL(&in6.sin6_addr) || IN6_IS_ADDR_MC_LINKLOCAL(&in6.sin6_addr)) &&
                   in6.sin6_scope_id == 0) {
            return Failure{host + ": a link-local address needs its interface, as in " + host + "%eth0"};
        }
    }
    if (std::optional<std::string> refused = refusal(address))
        return Failure{host == ipText(address) ? *refused : host + " is " + *refused};
    target.destination = named.value_or(ipText(address));
    if (IN6_IS_ADDR_V4MAPPED(&address)) {
        in_addr v4{};
        std::memcpy(&v4, &address.s6_addr[12], sizeof v4);
        target.many = IN_MULTICAST(ntohl(v4.s_addr)) || isLocalBroadcast(v4);
    } else {
        target.many = IN6_IS_ADDR_MULTICAST(&address);
    }
    return target;
}
