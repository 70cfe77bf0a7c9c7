// The UDP command listener on port 8822.
#include "listener.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <cstdint>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

#include "address.h"
#include "command.h"
#include "errtext.h"
#include "failure.h"
#include "notify.h"
#include "origin.h"
#include "output.h"
#include "senders.h"
#include "signedcommand.h"

namespace {

constexpr std::string_view kAddress = ":8822";
constexpr std::string_view kPortText = "8822";
constexpr size_t kBufferSize = 1024;

constexpr std::string_view kSendersFailed = "读取授权发送方失败: %v\n";
constexpr std::string_view kResolveFailed = "解析UDP地址失败: %v\n";
constexpr std::string_view kStartFailed = "启动UDP服务失败: %v\n";
constexpr std::string_view kStarted = "UDP服务已启动，监听端口: %s\n";
constexpr std::string_view kWaiting = "等待接收指令... (支持指令: stop, reboot)";
constexpr std::string_view kNotifyFailed = "通知服务管理器失败: %v\n";
constexpr std::string_view kReceiveFailed = "接收数据失败: %v\n";
constexpr std::string_view kReceived = "收到来自 %s 的指令: %s\n";
constexpr std::string_view kNotPermitted = "未授权的发送方: %s\n";
constexpr std::string_view kForged = "伪造的发送方: %s: %v\n";
constexpr std::string_view kUnsigned = "未签名的指令: %s\n";
constexpr std::string_view kMalformed = "签名指令格式错误: %s: %v\n";
constexpr std::string_view kBadSignature = "签名验证失败: %s: %v\n";
constexpr std::string_view kWrongDestination = "签名指令的目的地址不符: %s: %v\n";
constexpr std::string_view kOutsideWindow = "签名时间超出允许范围: %s: %v\n";
constexpr std::string_view kBeforeStart = "签名早于本次启动: %s: %v\n";
constexpr std::string_view kAfterStart = "签名时间在本次启动后5秒内: %s: %v\n";
constexpr std::string_view kReplayed = "重放的签名指令: %s: %v\n";
constexpr std::string_view kSignedBy = "签名指令已验证: %s: key %s %v\n";

struct Socket {
    int fd;
    std::string local;  // the local address read back after binding, for receive failures
};

// The port of a local address with an empty host part, such as ":8822". No name is looked up.
Result<uint16_t> resolvePort(std::string_view address)
{
    std::string_view port = address.substr(address.find(':') + 1);
    uint16_t number = 0;
    auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (!address.starts_with(':') || err != std::errc{} || end != port.data() + port.size())
        return Failure{"address " + std::string(address) + ": invalid port"};
    return number;
}

// Dual stack where IPv6 sockets can take IPv4-mapped addresses, else IPv4 where the host has it.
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

Result<Socket> openSocket(int family, uint16_t port)
{
    std::string failure = "listen udp " + std::string(kAddress) + ": ";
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
    if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
        return fail("setsockopt");
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0)
        return fail("bind");

    sockaddr_storage local{};
    socklen_t localLength = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0)
        return Socket{fd, addressText(address, length)};
    return Socket{fd, addressText(local, localLength)};
}

// The entry for a refused signed command, filled with the sender and the reason (which the
// unsigned one leaves out).
std::string_view refusalEntry(Refusal refusal)
{
    switch (refusal) {
    case Refusal::kUnsigned: return kUnsigned;
    case Refusal::kMalformed: return kMalformed;
    case Refusal::kBadSignature: return kBadSignature;
    case Refusal::kWrongDestination: return kWrongDestination;
    case Refusal::kOutsideWindow: return kOutsideWindow;
    case Refusal::kBeforeStart: return kBeforeStart;
    case Refusal::kAfterStart: return kAfterStart;
    case Refusal::kReplayed: return kReplayed;
    }
    return kMalformed;  // not reached: every refusal is named above
}

void waitReadable(int fd)
{
    pollfd readable{fd, POLLIN, 0};
    // Other failures of poll on one descriptor cannot happen; the receive that follows decides.
    while (poll(&readable, 1, -1) < 0 && errno == EINTR) {
    }
}

[[noreturn]] void serve(const Socket& socket, const Senders& senders, SignedCommands& signedCommands)
{
    std::array<char, kBufferSize> buffer{};  // zeroed once, reused for every datagram
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo))];
    for (;;) {
        sockaddr_storage sender{};
        iovec payload{buffer.data(), buffer.size()};
        msghdr message{};
        message.msg_name = &sender;
        message.msg_namelen = sizeof sender;
        message.msg_iov = &payload;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        // The rest of a datagram longer than the buffer is dropped by the kernel.
        ssize_t n = recvmsg(socket.fd, &message, 0);
        if (n < 0) {
            int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK)
                waitReadable(socket.fd);
            else if (err != EINTR)  // named recvfrom, as log readers know the receive
                logEntry(kReceiveFailed, {"read udp " + socket.local + ": recvfrom: " + errorText(err)});
            continue;
        }

        std::string text(buffer.data(), static_cast<size_t>(n));
        std::string from = addressText(sender, message.msg_namelen);
        consoleWrite(kReceived, {from, text});
        std::optional<in6_addr> destination = packetDestination(message);
        Result<in6_addr> address = senderAddress(sender, message.msg_namelen, destination);
        if (!address.ok()) {
            logEntry(kForged, {from, address.failure()});
            continue;
        }
        const Senders::Entry* permitted = senders.find(address.value());
        if (permitted == nullptr) {
            logEntry(kNotPermitted, {from});
            continue;
        }
        if (permitted->keys.empty()) {
            handleCommand(text);
            continue;
        }
        Verdict verdict = signedCommands.check(text, permitted->keys, destination, std::time(nullptr));
        if (verdict.refusal) {
            logEntry(refusalEntry(*verdict.refusal), {from, verdict.reason});
            continue;
        }
        // The record of who acted: a key, and the name its holder gave it.
        logEntry(kSignedBy, {from, sshsig::fingerprint(verdict.signer->key), quotedText(verdict.signer->comment)});
        handleCommand(verdict.word);
    }
}

}  // namespace

void startUDPServer()
{
    // Nothing signed before this moment (and shortly after it) is taken, so a command captured
    // before a restart cannot be replayed after it.
    SignedCommands signedCommands(std::time(nullptr));
    Result<Senders> senders = readSenders(UDP_POWERD_SENDERS_PATH);
    if (!senders.ok())
        logFatal(kSendersFailed, {senders.failure()});
    if (senders.value().anyKeys()) {
        if (Status failure = sshsig::initialize())
            logFatal(kSendersFailed, {failure->text});
    }
    Result<uint16_t> port = resolvePort(kAddress);
    if (!port.ok())
        logFatal(kResolveFailed, {port.failure()});
    Result<Socket> socket = openSocket(chooseFamily(), port.value());
    if (!socket.ok())
        logFatal(kStartFailed, {socket.failure()});

    consoleWrite(kStarted, {kPortText});
    consoleLine(kWaiting);
    // Without the report a waiting manager never sees the start complete; a failure is only
    // logged, since the port is bound and the listener can serve all the same.
    if (Status failure = notifyReady())
        logEntry(kNotifyFailed, {failure->text});
    serve(socket.value(), senders.value(), signedCommands);
}
