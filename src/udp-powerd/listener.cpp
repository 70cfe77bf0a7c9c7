// The UDP command listener on port 8822.
#include "listener.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <charconv>
#include <ctime>
#include <cstdint>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

#include "address.h"
#include "answers.h"
#include "command.h"
#include "errtext.h"
#include "failure.h"
#include "filewatch.h"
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
constexpr std::string_view kWatchFailed = "无法监视授权发送方文件，修改后需重启服务: %v\n";
constexpr std::string_view kReloaded = "已重新读取授权发送方: %s\n";
constexpr std::string_view kReloadFailed = "重新读取授权发送方失败，之前的列表继续有效: %v\n";

// While datagrams keep coming the socket never runs empty and its wait, which watches the
// senders file too, never comes; the watch is then looked at in passing, this often at most.
constexpr int64_t kLookNs = 100'000'000;
constexpr int kClockEvery = 8;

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

// The permitted senders in force, and the watch that keeps them as their file says.
class SendersInForce {
public:
    SendersInForce(std::string file, Senders senders, std::optional<FileWatch> watch)
        : file_(std::move(file)), senders_(std::move(senders)), watch_(std::move(watch))
    {
    }

    const Senders& senders() const { return senders_; }

    /// The watch's descriptor, or -1 without one (poll skips a negative descriptor).
    int fd() const { return watch_ ? watch_->fd() : -1; }

    /// Reads the file again if it changed; never waits.
    void follow()
    {
        if (watch_ && watch_->changed())
            reload();
    }

    /// follow(), when the last look is kLookNs or more ago. The coarse clock is read without a
    /// system call, and only every few datagrams: a datagram is handled in microseconds.
    void followInPassing()
    {
        if (++passed_ < kClockEvery)
            return;
        passed_ = 0;
        int64_t now = coarseNow();
        if (now < nextLook_)
            return;
        nextLook_ = now + kLookNs;
        follow();
    }

    /// The wait has just polled the watch beside the socket: a look in passing can wait.
    void looked() { nextLook_ = coarseNow() + kLookNs; }

private:
    static int64_t coarseNow()
    {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
        return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
    }

    // The new list replaces the one in force; a file that cannot be read or parsed leaves the
    // one in force as it was. The replay memory and the start time are not the list's, so they
    // stay whatever happens.
    void reload()
    {
        Result<Senders> fresh = readSenders(UDP_POWERD_SENDERS_PATH);
        Status failure;
        if (!fresh.ok())
            failure = Failure{fresh.failure()};
        else if (fresh.value().anyKeys())
            failure = sshsig::initialize();
        if (failure) {
            // One entry for one failure: an editor's rename and chmod, or a touch, find the file
            // failing the same way again.
            if (failure->text != lastFailure_)
                logEntry(Priority::kErr, kReloadFailed, {failure->text});
            lastFailure_ = failure->text;
            return;
        }
        senders_ = std::move(fresh.value());
        lastFailure_.clear();
        logEntry(Priority::kNotice, kReloaded, {file_});
    }

    std::string file_;
    Senders senders_;
    std::optional<FileWatch> watch_;
    int64_t nextLook_ = 0;
    int passed_ = 0;  // datagrams since the clock was last read
    std::string lastFailure_;  // the failure of the last reload, until one succeeds
};

// Waits until the socket is readable, following the senders file meanwhile.
void waitReadable(int fd, SendersInForce& senders)
{
    pollfd readable[2] = {{fd, POLLIN, 0}, {senders.fd(), POLLIN, 0}};
    for (;;) {
        int n = poll(readable, 2, -1);
        // Other failures of poll cannot happen here; the receive that follows decides.
        if (n < 0 && errno == EINTR)
            continue;
        if (n > 0 && readable[1].revents != 0)
            senders.follow();
        senders.looked();
        return;
    }
}

[[noreturn]] void serve(const Socket& socket, SendersInForce& inForce, SignedCommands& signedCommands)
{
    Answers answers(socket.fd);
    std::array<char, kBufferSize> buffer{};  // zeroed once, reused for every datagram
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo))];
    for (;;) {
        inForce.followInPassing();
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
                waitReadable(socket.fd, inForce);
            else if (err != EINTR)  // named recvfrom, as log readers know the receive
                logEntry(Priority::kErr, kReceiveFailed, {"read udp " + socket.local + ": recvfrom: " + errorText(err)});
            continue;
        }

        std::string text(buffer.data(), static_cast<size_t>(n));
        std::string from = addressText(sender, message.msg_namelen);
        consoleWrite(Priority::kDebug, kReceived, {from, text});
        std::optional<in6_addr> destination = packetDestination(message);
        Result<in6_addr> address = senderAddress(sender, message.msg_namelen, destination);
        if (!address.ok()) {
            logEntry(Priority::kWarning, kForged, {from, address.failure()});
            continue;
        }
        const Senders::Entry* permitted = inForce.senders().find(address.value());
        if (permitted == nullptr) {
            logEntry(Priority::kWarning, kNotPermitted, {from});
            continue;
        }
        if (permitted->keys.empty()) {
            handleCommand(text);
            continue;
        }
        // Only here, for a sender bound to keys, can a datagram get an answer.
        Verdict verdict = signedCommands.check(text, permitted->keys, destination, std::time(nullptr));
        Peer peer{sender, message.msg_namelen};
        if (verdict.refusal) {
            logEntry(Priority::kWarning, refusalEntry(*verdict.refusal), {from, verdict.reason});
            answers.refused(peer, *verdict.refusal, verdict.reason, verdict.line, text.size());
            continue;
        }
        // The record of who acted: a key, and the name its holder gave it.
        logEntry(Priority::kNotice, kSignedBy, {from, sshsig::fingerprint(verdict.signer->key), quotedText(verdict.signer->comment)});
        // The service manager stops the service as soon as a power-off begins, usually before
        // the utility has returned; the sender is told all the same. A termination signal is held
        // from the start of the power action until the answer is out, and then ends the process
        // as it would have. The utility runs with the signal mask that the process started with.
        sigset_t ending, previous;
        sigemptyset(&ending);
        for (int sig : {SIGHUP, SIGINT, SIGTERM})
            sigaddset(&ending, sig);
        sigprocmask(SIG_BLOCK, &ending, &previous);
        CommandOutcome outcome = handleSignedCommand(verdict.word);
        answers.acted(peer, verdict.line, outcome, text.size());
        sigprocmask(SIG_SETMASK, &previous, nullptr);
    }
}

}  // namespace

void startUDPServer()
{
    // Nothing signed before this moment (and shortly after it) is taken, so a command captured
    // before a restart cannot be replayed after it.
    SignedCommands signedCommands(std::time(nullptr));
    // Watched before it is read, so that no change after the read goes unseen.
    std::string file = sendersFile(UDP_POWERD_SENDERS_PATH);
    Result<FileWatch> watch = FileWatch::open(file);
    Result<Senders> senders = readSenders(UDP_POWERD_SENDERS_PATH);
    if (!senders.ok())
        logFatal(kSendersFailed, {senders.failure()});
    if (senders.value().anyKeys()) {
        if (Status failure = sshsig::initialize())
            logFatal(kSendersFailed, {failure->text});
    }
    // Without the watch the list stays as read; the listener serves all the same.
    if (!watch.ok())
        logEntry(Priority::kErr, kWatchFailed, {watch.failure()});
    SendersInForce inForce(file, std::move(senders.value()),
                           watch.ok() ? std::optional<FileWatch>(std::move(watch.value())) : std::nullopt);
    Result<uint16_t> port = resolvePort(kAddress);
    if (!port.ok())
        logFatal(kResolveFailed, {port.failure()});
    Result<Socket> socket = openSocket(chooseFamily(), port.value());
    if (!socket.ok())
        logFatal(kStartFailed, {socket.failure()});

    consoleWrite(Priority::kInfo, kStarted, {kPortText});
    consoleLine(Priority::kInfo, kWaiting);
    // Without the report a waiting manager never sees the start complete; a failure is only
    // logged, since the port is bound and the listener can serve all the same.
    if (Status failure = notifyReady())
        logEntry(Priority::kErr, kNotifyFailed, {failure->text});
    serve(socket.value(), inForce, signedCommands);
}
