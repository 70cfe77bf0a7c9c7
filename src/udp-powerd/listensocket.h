// The listener's socket: UDP port 8822 on every local address, IPv4 and IPv6 alike.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "failure.h"

/// The local address that the listener asks for: every local address, port 8822.
inline constexpr std::string_view kListenAddress = ":8822";

struct ListenSocket {
    int fd;
    std::string local;  // the local address read back after binding, for receive failures
};

/// The port of a local address with an empty host part, such as ":8822". No name is looked up.
Result<uint16_t> resolvePort(std::string_view address);

/// Dual stack where IPv6 sockets can take IPv4-mapped addresses, else IPv4 where the host has it.
int chooseFamily();

/// The socket of `family` bound to `port` on the unspecified address, non-blocking and
/// close-on-exec, with each datagram's destination reported; or the failure
/// `listen udp :8822: CALL: error`.
Result<ListenSocket> openSocket(int family, uint16_t port);
