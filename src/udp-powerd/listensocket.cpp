// The listener's socket: UDP port 8822 on every local address, IPv4 and IPv6 alike; its own, or
// the one that the service manager holds for it.
#include "listensocket.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <charconv>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "address.h"
#include "errtext.h"

namespace {

// sd_listen_fds(3)'s conventions, read here rather than from libsystemd, which the daemon does
// not link: the passed descriptors begin at 3, LISTEN_FDS counts them, and LISTEN_PID names the
// process they are meant for, so that a child that inherits the variables passes them over.
constexpr int kFirstPassed = 3;
constexpr const char* kPidVariable = "LISTEN_PID";
constexpr const char* kCountVariable = "LISTEN_FDS";

// Each datagram's destination, which tells an IPv4 packet from a native IPv6 one.
bool reportDestinations(int fd, int family)
{
    int on = 1;
    if (family == AF_INET6)
        return setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) == 0;
    return setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) == 0;
}

// The local address's text, read back from the kernel; `fallback` when it cannot be read.
std::string localText(int fd, const sockaddr_storage& fallback, socklen_t fallbackLength)
{
    sockaddr_storage local{};
    socklen_t localLength = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0)
        return addressText(fallback, fallbackLength);
    return addressText(local, localLength);
}

// A decimal number that is all of `text`.
std::optional<long> wholeNumber(const char* text)
{
    long value = 0;
    std::string_view digits = text;
    auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || err != std::errc{} || end != digits.data() + digits.size())
        return std::nullopt;
    return value;
}

}  // namespace

Result<uint16_t> resolvePort(std::string_view address)
{
    std::string_view port = address.substr(address.find(':') + 1);
    uint16_t number = 0;
    auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (!address.starts_with(':') || err != std::errc{} || end != port.data() + port.size())
        return Failure{"address " + std::string(address) + ": invalid port"};
    return number;
}

int chooseFamily()
{
    int probe = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (probe >= 0) {
        int off = 0;
        bool mapped = setsockopt(probe, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0;
        close(probe);
        if (mapped)
            return AF_INET6;
    }
    probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (probe >= 0) {
        close(probe);
        return AF_INET;
    }
    return AF_INET6;
}

Result<ListenSocket> openSocket(int family, uint16_t port)
{
    std::string failure = "listen udp " + std::string(kListenAddress) + ": ";
    // Polled, and never inherited by the utility.
    int fd = socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0)
        return Failure{failure + "socket: " + errorText(errno)};
    auto fail = [&](const char* call) {
        int err = errno;
        close(fd);
        return Failure{failure + call + ": " + errorText(err)};
    };

    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET6) {
        int off = 0;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);  // IPv6 only is still a listener
        auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(port);
        length = sizeof in6;
    } else {
        auto& in = reinterpret_cast<sockaddr_in&>(address);
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        length = sizeof in;
    }
    if (!reportDestinations(fd, family))
        return fail("setsockopt");
    // No SO_BROADCAST: broadcasts are received without it (Signed.OneDatagramForTheWholeSegment),
    // and without it the kernel refuses to send to a broadcast address (EACCES), a second guard
    // beside the listener's check of each answer's destination.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0)
        return fail("bind");
    return ListenSocket{fd, localText(fd, address, length)};
}

Result<std::optional<ListenSocket>> inheritedSocket(uint16_t port)
{
    const char* pid = std::getenv(kPidVariable);
    if (pid == nullptr || *pid == '\0')
        return std::optional<ListenSocket>{};
    std::string failure = "listen udp " + std::string(kListenAddress) + ": inherited socket: ";
    std::optional<long> forPid = wholeNumber(pid);
    if (!forPid)
        return Failure{failure + kPidVariable + "=" + quotedText(pid) + " is not a process ID"};
    if (*forPid != getpid())
        return std::optional<ListenSocket>{};  // passed to a parent, and inherited with its environment
    const char* count = std::getenv(kCountVariable);
    std::optional<long> passed = count == nullptr ? std::optional<long>(0) : wholeNumber(count);
    if (!passed)
        return Failure{failure + kCountVariable + "=" + quotedText(count) + " is not a number"};
    if (*passed == 0)
        return std::optional<ListenSocket>{};
    if (*passed != 1)
        return Failure{failure + std::to_string(*passed) + " passed, one expected"};

    const int fd = kFirstPassed;
    std::string which = "descriptor " + std::to_string(fd) + ": ";
    int type = 0, protocol = 0;
    socklen_t size = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0)
        return Failure{failure + which + errorText(errno)};
    size = sizeof protocol;
    sockaddr_storage local{};
    socklen_t localLength = sizeof local;
    if (type != SOCK_DGRAM || getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &size) != 0 || protocol != IPPROTO_UDP ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        (local.ss_family != AF_INET && local.ss_family != AF_INET6))
        return Failure{failure + which + "not a UDP socket"};
    uint16_t bound = ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(local).sin6_port
                                                       : reinterpret_cast<const sockaddr_in&>(local).sin_port);
    if (bound != port)
        return Failure{failure + which + "bound to port " + std::to_string(bound) + ", not " + std::to_string(port)};
    // Made as openSocket makes its own: polled, never inherited by the utility, each datagram's
    // destination reported, no broadcasts sent (a unit's Broadcast= sets SO_BROADCAST), and no
    // address reuse. systemd sets SO_REUSEADDR on the sockets it
    // binds, and with it on both sockets a UDP bind by any user shares the port and takes its
    // unicast datagrams (Listener.TakesThePassedSocket); cleared, the next such bind fails, for as
    // long as the manager holds the socket. Its IPv6-only setting is the manager's
    // (BindIPv6Only=), fixed at bind.
    int flags = fcntl(fd, F_GETFL);
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return Failure{failure + "fcntl: " + errorText(errno)};
    int off = 0;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &off, sizeof off) != 0 || !reportDestinations(fd, local.ss_family))
        return Failure{failure + "setsockopt: " + errorText(errno)};
    return std::optional<ListenSocket>{ListenSocket{fd, localText(fd, local, localLength)}};
}
