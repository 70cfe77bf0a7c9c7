// Where a command goes: HOST as an address to send to, the address to sign, and whether many
// hosts may answer.
#include "target.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <algorithm>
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

// One address of one of this host's interfaces, with its prefix.
struct LocalAddress {
    std::string name;    // the interface's
    Prefix prefix;       // the address itself, its prefix length, the interface's index
    in_addr broadcast{}; // IPv4 only: the broadcast address, or 0 when it has none
};

int prefixLength(const sockaddr* mask, int family)
{
    if (mask == nullptr)
        return family == AF_INET ? 32 : 128;
    const auto* bytes = family == AF_INET ? reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr)
                                          : reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr;
    int bits = 0;
    for (size_t i = 0; i < (family == AF_INET ? 4u : 16u); ++i)
        bits += __builtin_popcount(bytes[i]);
    return bits;
}

std::vector<LocalAddress> localAddresses()
{
    std::vector<LocalAddress> found;
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0)
        return found;
    for (ifaddrs* i = all; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6))
            continue;
        LocalAddress local;
        local.name = i->ifa_name;
        local.prefix.interface = if_nametoindex(i->ifa_name);
        if (i->ifa_addr->sa_family == AF_INET6) {
            local.prefix.address = reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr;
            local.prefix.length = prefixLength(i->ifa_netmask, AF_INET6);
            found.push_back(local);
            continue;
        }
        in_addr own = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
        int bits = prefixLength(i->ifa_netmask, AF_INET);
        local.prefix.address = mappedAddress(own);
        local.prefix.length = 96 + bits;
        if (i->ifa_flags & IFF_BROADCAST) {
            // The broadcast address that it was given, or else the last address of its prefix,
            // which the kernel takes as such. Without one of its own, glibc gives the interface's
            // address there.
            in_addr broadcast{};
            if (i->ifa_broadaddr != nullptr)
                broadcast = reinterpret_cast<sockaddr_in*>(i->ifa_broadaddr)->sin_addr;
            uint32_t host = bits >= 32 ? 0 : ~uint32_t{0} >> bits;
            if ((broadcast.s_addr == 0 || broadcast.s_addr == own.s_addr) && bits > 0 && host > 1)
                broadcast.s_addr = own.s_addr | htonl(host);
            else if (broadcast.s_addr == own.s_addr)
                broadcast.s_addr = 0;
            local.broadcast = broadcast;
        }
        found.push_back(local);
    }
    freeifaddrs(all);
    return found;
}

std::string localBroadcastsText()
{
    std::string text;
    for (const LocalAddress& local : localAddresses())
        if (local.broadcast.s_addr != 0)
            text += (text.empty() ? "" : ", ") + ipText(mappedAddress(local.broadcast)) + " (" + local.name + ")";
    return text;
}

bool isLocalBroadcast(const in_addr& address)
{
    for (const LocalAddress& local : localAddresses())
        if (local.broadcast.s_addr != 0 && local.broadcast.s_addr == address.s_addr)
            return true;
    return false;
}

bool inPrefix(const in6_addr& address, const Prefix& prefix)
{
    for (int bit = 0; bit < prefix.length; bit += 8) {
        int left = std::min(8, prefix.length - bit);
        unsigned mask = (0xFF00u >> left) & 0xFF;
        if ((address.s6_addr[bit / 8] & mask) != (prefix.address.s6_addr[bit / 8] & mask))
            return false;
    }
    return true;
}

// Where the hosts that a broadcast or multicast `address` (with `scope`, an interface index for a
// link-scoped group) reaches have their addresses: the prefixes of the interface whose
// broadcast it is, or of the group's interface, or, for a group of wider scope, every local prefix
// of its family.
std::vector<Prefix> reachOf(const in6_addr& address, unsigned scope)
{
    std::vector<Prefix> reach;
    bool v4 = IN6_IS_ADDR_V4MAPPED(&address);
    in_addr broadcast{};
    std::memcpy(&broadcast, &address.s6_addr[12], sizeof broadcast);
    for (const LocalAddress& local : localAddresses()) {
        if (IN6_IS_ADDR_V4MAPPED(&local.prefix.address) != v4)
            continue;
        bool multicast = v4 ? IN_MULTICAST(ntohl(broadcast.s_addr)) : true;
        if (multicast ? (scope == 0 || local.prefix.interface == scope) : local.broadcast.s_addr == broadcast.s_addr) {
            Prefix prefix = local.prefix;
            for (int bit = prefix.length; bit < 128; ++bit)
                prefix.address.s6_addr[bit / 8] &= static_cast<unsigned char>(~(0x80u >> (bit % 8)));
            reach.push_back(prefix);
        }
    }
    return reach;
}

// The address and port of `from`, with the interface of a link-local IPv6 address.
struct Source {
    in6_addr address{};
    uint16_t port = 0;
    unsigned scope = 0;
};

std::optional<Source> sourceOf(const sockaddr_storage& from, socklen_t length)
{
    Source source;
    if (from.ss_family == AF_INET && length >= sizeof(sockaddr_in)) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(from);
        source.address = mappedAddress(in.sin_addr);
        source.port = ntohs(in.sin_port);
    } else if (from.ss_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(from);
        source.address = in6.sin6_addr;
        source.port = ntohs(in6.sin6_port);
        source.scope = in6.sin6_scope_id;
    } else {
        return std::nullopt;
    }
    return source;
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
    bool v4 = IN6_IS_ADDR_V4MAPPED(&address);
    in_addr v4Address{};
    std::memcpy(&v4Address, &address.s6_addr[12], sizeof v4Address);
    target.many = v4 ? IN_MULTICAST(ntohl(v4Address.s_addr)) || isLocalBroadcast(v4Address)
                     : IN6_IS_ADDR_MULTICAST(&address);
    if (target.many)
        target.reach = reachOf(address, v4 ? 0 : reinterpret_cast<const sockaddr_in6&>(target.address).sin6_scope_id);
    return target;
}

std::string hostText(const Target& target)
{
    std::string shown = addressText(target.address, target.length);
    std::string typed = target.host;
    // The address as typed, but for the port and brackets that the shown form adds.
    std::string bare = shown.substr(0, shown.rfind(':'));
    if (bare.starts_with('[') && bare.ends_with(']'))
        bare = bare.substr(1, bare.size() - 2);
    return typed == bare ? shown : typed + " (" + shown + ")";
}

bool mayAnswer(const Target& target, const sockaddr_storage& from, socklen_t length)
{
    std::optional<Source> source = sourceOf(from, length), to = sourceOf(target.address, target.length);
    if (!source || !to || source->port != 8822)
        return false;
    if (!target.many)
        return IN6_ARE_ADDR_EQUAL(&source->address, &to->address) && source->scope == to->scope;
    for (const Prefix& prefix : target.reach)
        if (inPrefix(source->address, prefix) &&
            (!IN6_IS_ADDR_LINKLOCAL(&source->address) || source->scope == prefix.interface))
            return true;
    return false;
}
