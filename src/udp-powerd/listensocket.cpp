// The listener's socket: UDP port 8822 on every local address, IPv4 and IPv6 alike.
#include "listensocket.h"

#include <cerrno>
#include <charconv>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "address.h"
#include "errtext.h"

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
    int on = 1;
    if (family == AF_INET6) {
        int off = 0;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);  // IPv6 only is still a listener
        // Each datagram's destination, which tells an IPv4 packet from a native IPv6 one.
        if (setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) != 0)
            return fail("setsockopt");
        auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(port);
        length = sizeof in6;
    } else {
        auto& in = reinterpret_cast<sockaddr_in&>(address);
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        length = sizeof in;
        if (setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0)
            return fail("setsockopt");
    }
    // No SO_BROADCAST: broadcasts are received without it (Signed.OneDatagramForTheWholeSegment),
    // and without it the kernel refuses to send to a broadcast address (EACCES), a second guard
    // beside the listener's check of each answer's destination.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0)
        return fail("bind");

    sockaddr_storage local{};
    socklen_t localLength = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0)
        return ListenSocket{fd, addressText(address, length)};
    return ListenSocket{fd, addressText(local, localLength)};
}
