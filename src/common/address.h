// The text of a socket address, as the console and the log show a sender or the local end.
#pragma once

#include <netinet/in.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>

/// "192.0.2.7:40000" for an IPv4 or IPv4-mapped IPv6 address; "[2001:db8::1]:40000" for any
/// other IPv6 address, with "%" and the zone inside the brackets where it has one; "?" for an
/// address of another family or too short for its family.
std::string addressText(const sockaddr_storage& address, socklen_t length);

/// `v4` as an IPv4-mapped IPv6 address, the one form in which this program compares addresses.
in6_addr mappedAddress(const in_addr& v4);

/// The address in `text`: exactly a dotted quad (in its mapped form) or an IPv6 address, without
/// zone, prefix length, port or brackets; nothing for anything else.
std::optional<in6_addr> parseIp(std::string_view text);

/// An IP address alone: a dotted quad for IPv4 in its mapped form, ipv6Text for any other.
std::string ipText(const in6_addr& address);

/// An IPv6 address in the compressed form of RFC 5952, in hexadecimal throughout except for an
/// IPv4-mapped address, which keeps the dotted form "::ffff:a.b.c.d".
std::string ipv6Text(const in6_addr& address);
