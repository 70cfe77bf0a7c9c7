// Where a command goes: HOST as an address to send to, the address to sign, and whether many
// hosts may answer.
#pragma once

#include <optional>
#include <string>
#include <sys/socket.h>

#include "failure.h"

struct Target {
    std::string host;              // as the user named it
    sockaddr_storage address{};    // where the datagram goes, port 8822
    socklen_t length = 0;
    std::string destination;       // the address signed: no zone, no brackets
    bool many = false;             // a broadcast or multicast address: every host there may answer
};

/// HOST as a target: an IP literal as it stands (an IPv6 one with "%" and its interface), else
/// the first address of the name, of the family `family` (AF_UNSPEC, AF_INET or AF_INET6).
/// `signedAs` (-a) replaces the destination to sign. The unspecified addresses and the limited
/// broadcast 255.255.255.255 are refused with a hint: no command should be signed for an address
/// that means the same everywhere.
Result<Target> resolveTarget(const std::string& host, int family, const std::optional<std::string>& signedAs);
