// The text of a socket address, as the console and the log show a sender or the local end.
#include "address.h"

#include <arpa/inet.h>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <net/if.h>

namespace {

std::string ipv4Text(const void* address)
{
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, address, text, sizeof text);
    return text;
}

// The interface name for a scope id, or the id in decimal when no interface has it.
std::string zoneText(uint32_t scope)
{
    char name[IF_NAMESIZE];
    if (if_indextoname(scope, name) != nullptr)
        return name;
    return std::to_string(scope);
}

}  // namespace

std::string ipv6Text(const in6_addr& address)
{
    const uint8_t* b = address.s6_addr;
    bool compatible = true;  // ::/96, the deprecated IPv4-compatible form
    for (int i = 0; i < 12; ++i)
        compatible = compatible && b[i] == 0;
    // glibc writes ::/96 with a dotted quad at the end ("::1.2.3.4"); RFC 5952 keeps
    // hexadecimal there ("::102:304"). Everything else glibc already writes as RFC 5952 asks
    // (an IPv4-mapped address, the other dotted case, never comes here).
    if (compatible && (b[12] != 0 || b[13] != 0)) {
        char text[16];
        snprintf(text, sizeof text, "::%x:%x", b[12] << 8 | b[13], b[14] << 8 | b[15]);
        return text;
    }
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &address, text, sizeof text);
    return text;
}

in6_addr mappedAddress(const in_addr& v4)
{
    in6_addr address{};
    address.s6_addr[10] = 0xff;
    address.s6_addr[11] = 0xff;
    std::memcpy(&address.s6_addr[12], &v4, sizeof v4);
    return address;
}

std::optional<in6_addr> parseIp(std::string_view text)
{
    // inet_pton takes exactly these two forms; it would stop reading at a NUL.
    if (text.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::string terminated(text);
    in_addr v4{};
    if (inet_pton(AF_INET, terminated.c_str(), &v4) == 1)
        return mappedAddress(v4);
    in6_addr v6{};
    if (inet_pton(AF_INET6, terminated.c_str(), &v6) == 1)
        return v6;
    return std::nullopt;
}

std::string ipText(const in6_addr& address)
{
    if (IN6_IS_ADDR_V4MAPPED(&address))
        return ipv4Text(&address.s6_addr[12]);
    return ipv6Text(address);
}

std::string addressText(const sockaddr_storage& address, socklen_t length)
{
    // Built in one string, piece by piece: the sender's text is made for every datagram.
    std::string text;
    uint16_t port = 0;
    if (address.ss_family == AF_INET && length >= sizeof(sockaddr_in)) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        text = ipv4Text(&in.sin_addr);
        port = ntohs(in.sin_port);
    } else if (address.ss_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
            text = ipv4Text(&in6.sin6_addr.s6_addr[12]);
        } else {
            text = '[';
            text += ipv6Text(in6.sin6_addr);
            if (in6.sin6_scope_id != 0) {
                text += '%';
                text += zoneText(in6.sin6_scope_id);
            }
            text += ']';
        }
        port = ntohs(in6.sin6_port);
    } else {
        return "?";
    }
    char digits[8] = {':'};
    text.append(digits, std::to_chars(digits + 1, digits + sizeof digits, port).ptr);
    return text;
}
