// The UDP command listener on port 8822.
#include "listener.h"

#include <array>
#include <cerrno>
#include <csignal>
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
#include "broadcasts.h"
#include "command.h"
#include "errtext.h"
#include "failure.h"
#include "listensocket.h"
#include "notify.h"
#include "origin.h"
#include "output.h"
#include "senders.h"
#include "sendersinforce.h"
#include "signedcommand.h"

namespace {

constexpr std::string_view kPortText = "8822";
constexpr size_t kBufferSize = 1024;

constexpr std::string_view kSendersFailed = "读取授权发送方失败: %v\n";
// A second line of the same entry: the first keeps its bytes for whoever reads the log by them.
constexpr std::string_view kSendersFailedHint = "读取授权发送方失败: %v\n检查该文件: udp-powerd-check %s\n";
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
constexpr std::string_view kRepeated = "重复的签名指令: %s: %v\n";
constexpr std::string_view kSignedBy = "签名指令已验证: %s: key %s %v\n";
constexpr std::string_view kBroadcastsUnknown = "无法读取本机的广播地址，不予应答: %v\n";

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

// Waits until the socket is readable, following the senders file meanwhile.
void waitReadable(int fd, SendersInForce& senders)
{
    pollfd readable[2] = {{fd, POLLIN, 0}, {senders.fd(), POLLIN, 0}};
    for (;;) {
        // Until a datagram comes, the watch has news, or a read of the file is due.
        int n = poll(readable, 2, senders.waitMs());
        // Other failures of poll cannot happen here; the receive that follows decides.
        if (n < 0 && errno == EINTR)
            continue;
        senders.follow(n > 0 && readable[1].revents != 0);
        senders.looked();
        return;
    }
}

[[noreturn]] void serve(const ListenSocket& socket, SendersInForce& inForce, SignedCommands& signedCommands)
{
    Answers answers(socket.fd);
    Broadcasts broadcasts;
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
        // Only a datagram whose signature verified is answered, and only now is it worth asking
        // whether its source could be a sender's at all: no host sends from a broadcast address,
        // and an answer there would go to a whole segment.
        bool answerable = !verdict.line.empty();
        if (answerable) {
            Result<std::optional<std::string>> forged = broadcasts.forged(address.value());
            if (!forged.ok()) {
                logEntry(Priority::kErr, kBroadcastsUnknown, {forged.failure()});
                answerable = false;
            } else if (forged.value()) {
                logEntry(Priority::kWarning, kForged, {from, *forged.value()});
                continue;
            }
        }
        // The same datagram again from the same address and port: its sender's repeat, after an
        // answer that was lost, or a capture sent back to where it came from; either way, the
        // same answer again.
        const std::string* kept = verdict.refusal == Refusal::kReplayed ? answers.kept(peer, text) : nullptr;
        if (kept != nullptr) {
            logEntry(Priority::kNotice, kRepeated, {from, verdict.reason});
            if (answerable)
                answers.repeat(peer, *kept);
            continue;
        }
        if (verdict.refusal) {
            logEntry(Priority::kWarning, refusalEntry(*verdict.refusal), {from, verdict.reason});
            if (answerable)
                answers.refused(peer, *verdict.refusal, verdict.reason, verdict.line, text.size());
            continue;
        }
        // The record of who acted: a key, and the name its holder gave it.
        logEntry(Priority::kNotice, kSignedBy, {from, sshsig::fingerprint(verdict.signer->key), quotedText(verdict.signer->comment)});
        // The sender is told at once that the command is acted on, which ends its repeats while
        // the utility runs, and then how it went. The service manager stops the service as soon
        // as a power-off begins, usually before the utility has returned; the sender is told all
        // the same. A termination signal is held from the start of the power action until the
        // answer is out, and then ends the process as it would have. The utility runs with the
        // signal mask that the process started with.
        sigset_t ending, previous;
        sigemptyset(&ending);
        for (int sig : {SIGHUP, SIGINT, SIGTERM})
            sigaddset(&ending, sig);
        sigprocmask(SIG_BLOCK, &ending, &previous);
        CommandOutcome outcome = handleSignedCommand(verdict.word, [&] {
            if (answerable)
                answers.acting(peer, verdict.line, text.size());
        });
        if (answerable)
            answers.acted(peer, verdict.line, outcome, text);
        sigprocmask(SIG_SETMASK, &previous, nullptr);
    }
}

}  // namespace

void startUDPServer()
{
    Result<uint16_t> port = resolvePort(kListenAddress);
    if (!port.ok())
        logFatal(kResolveFailed, {port.failure()});
    // The service manager's socket when it holds the port for the service (udp-powerd.socket),
    // else one of its own below, as when started by hand. Taken first: until it is, the manager's
    // socket lets another user's bind share the port (address reuse), even while a bad senders
    // file stops every start.
    Result<std::optional<ListenSocket>> inherited = inheritedSocket(port.value());
    if (!inherited.ok())
        logFatal(kStartFailed, {inherited.failure()});
    // Watched before it is read, so that no change after the read goes unseen.
    std::string file = sendersFile(UDP_POWERD_SENDERS_PATH);
    Result<FileWatch> watch = FileWatch::open(file);
    FileStamp stamp = stampOf(file);
    Result<Senders> senders = readSenders(UDP_POWERD_SENDERS_PATH);
    if (!senders.ok())
        logFatal(kSendersFailedHint, {senders.failure(), file});
    if (senders.value().anyKeys()) {
        if (Status failure = sshsig::initialize())
            logFatal(kSendersFailed, {failure->text});
    }
    SendersInForce inForce(UDP_POWERD_SENDERS_PATH, file, std::move(senders.value()), std::move(watch), stamp);
    Result<ListenSocket> socket = inherited.value() ? Result<ListenSocket>(*inherited.value())
                                                    : openSocket(chooseFamily(), port.value());
    if (!socket.ok())
        logFatal(kStartFailed, {socket.failure()});
    // Nothing signed before this moment (and shortly after it) is taken, so a command captured
    // before a restart cannot be replayed after it. Read once the port is held: a run started
    // while another held it, and slow to read its list, would otherwise take what the other had
    // already acted on, and its blackout would be over before it listened.
    SignedCommands signedCommands(std::time(nullptr));

    consoleWrite(Priority::kInfo, kStarted, {kPortText});
    consoleLine(Priority::kInfo, kWaiting);
    // Without the report a waiting manager never sees the start complete; a failure is only
    // logged, since the port is bound and the listener can serve all the same.
    if (Status failure = notifyReady(inForce.status()))
        logEntry(Priority::kErr, kNotifyFailed, {failure->text});
    serve(socket.value(), inForce, signedCommands);
}
