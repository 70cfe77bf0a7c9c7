// Where a command goes: HOST as an address to send to, the address to sign, and whether many
// hosts may answer.
#pragma once

#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "failure.h"

/// Addresses on a local network: a prefix of an interface's, in the mapped form for IPv4.
struct Prefix {
    in6_addr address{};
    int length = 0;          // of the mapped form: 96 + the IPv4 prefix length
    unsigned interface = 0;  // the interface's index, which a link-local address must carry
};

struct Target {
    std::string host;              // as the user named it
    sockaddr_storage address{};    // where the datagram goes, port 8822
    socklen_t length = 0;
    std::string destination;       // the address signed: no zone, no brackets
    bool many = false;             // a broadcast or multicast address: every host there may answer
    std::vector<Prefix> reach;     // for `many`: where the hosts that it reaches have their addresses
};

/// How the operator named the host, with its address beside it: "web1 (192.0.2.7:8822)", or the
/// address alone where it was typed as it is shown ("192.0.2.7:8822", "[fe80::7%eth0]:8822").
std::string hostText(const Target& target);

/// Whether `from` may answer a command sent to `target`: for one host, only that host's port
/// 8822; for a broadcast or multicast, port 8822 of an address on a network that it reaches (the
/// segment of a broadcast address, the link of ff02::1%IFACE).
bool mayAnswer(const Target& target, const sockaddr_storage& from, socklen_t length);

/// HOST as a target: an IP literal as it stands (an IPv6 one with "%" and its interface), else
/// the first address of the name, of the family `family` (AF_UNSPEC, AF_INET or AF_INET6).
/// `signedAs` (-a) replaces the destination to sign. The unspecified addresses and the limited
/// broadcast 255.255.255.255 are refused with a hint: no command should be signed for an address
/// that means the same everywhere.
Result<Target> resolveTarget(const std::string& host, int family, const std::optional<std::string>& signedAs);
