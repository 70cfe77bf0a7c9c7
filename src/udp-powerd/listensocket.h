// The listener's socket: UDP port 8822 on every local address, IPv4 and IPv6 alike; its own, or
// the one that the service manager holds for it.
#pragma once

#include <cstdint>
#include <optional>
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

/// The socket that the service manager passed (socket activation, as sd_listen_fds(3) has it):
/// when LISTEN_PID is this process and LISTEN_FDS is 1, descriptor 3, checked to be a UDP socket
/// bound to `port` and made ready as openSocket makes its own; nothing when none was passed (or
/// passed to another process); else the failure `listen udp :8822: inherited socket: reason`.
Result<std::optional<ListenSocket>> inheritedSocket(uint16_t port);
