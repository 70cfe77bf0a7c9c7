// The datagrams out and the answers back: each signed command sent, repeated, backing off, until
// its host says that it is acting, and the answers that may come from its hosts gathered until the
// wait ends, with what was dropped or ignored counted.
#include "exchange.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <linux/sock_diag.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "address.h"
#include "errtext.h"

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

// Room for any answer: the daemon's are never longer than the datagram they answer.
constexpr size_t kMostAnswer = 2048;
// A bound on the buffer asked for, whatever --expect says: 64 MiB holds 32,768 hosts' answers.
constexpr long kMostBuffer = 64L << 20;

struct Endpoint {
    Exchange* exchange = nullptr;
    int fd = -1;
    Clock::time_point nextRepeat;
    Ms interval{0};
};

// Receive room for `hosts` hosts' answers. SO_RCVBUFFORCE passes net.core.rmem_max for a
// process that may (CAP_NET_ADMIN); for any other, SO_RCVBUF gives what rmem_max allows. The
// kernel doubles what it is asked for, for its bookkeeping; what it gave is read back.
void sizeBuffer(Endpoint& end, int hosts)
{
    Exchange& exchange = *end.exchange;
    socklen_t length = sizeof exchange.buffer;
    getsockopt(end.fd, SOL_SOCKET, SO_RCVBUF, &exchange.buffer, &length);
    long wanted = std::min(kMostBuffer, static_cast<long>(hosts) * kAnswersPerHost * kAnswerRoom);
    if (wanted <= exchange.buffer)
        return;
    int asked = static_cast<int>(wanted);
    exchange.bufferAsked = asked;
    if (setsockopt(end.fd, SOL_SOCKET, SO_RCVBUFFORCE, &asked, sizeof asked) != 0)
        setsockopt(end.fd, SOL_SOCKET, SO_RCVBUF, &asked, sizeof asked);
    length = sizeof exchange.buffer;
    getsockopt(end.fd, SOL_SOCKET, SO_RCVBUF, &exchange.buffer, &length);
}

Status openSocket(Endpoint& end, const Waiting& waiting)
{
    const Target& target = *end.exchange->target;
    end.fd = socket(target.address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (end.fd < 0)
        return Failure{"socket: " + errorText(errno)};
    if (!target.many) {
        // Connected: the kernel passes on only what comes from the host's port 8822.
        if (connect(end.fd, reinterpret_cast<const sockaddr*>(&target.address), target.length) != 0)
            return Failure{"connect " + addressText(target.address, target.length) + ": " + errorText(errno)};
        return std::nullopt;
    }
    int on = 1;
    if (target.address.ss_family == AF_INET && setsockopt(end.fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
        return Failure{"setsockopt SO_BROADCAST: " + errorText(errno)};
    sizeBuffer(end, waiting.hosts);
    return std::nullopt;
}

Status sendOnce(Endpoint& end)
{
    const Target& target = *end.exchange->target;
    const std::string& payload = end.exchange->payload;
    ssize_t n;
    while ((n = target.many ? sendto(end.fd, payload.data(), payload.size(), 0,
                                     reinterpret_cast<const sockaddr*>(&target.address), target.length)
                            : send(end.fd, payload.data(), payload.size(), 0)) < 0 &&
           errno == EINTR) {
    }
    // A datagram goes whole or not at all.
    if (n < 0) {
        int err = errno;
        return Failure{"sendto " + addressText(target.address, target.length) + ": " + errorText(err)};
    }
    ++end.exchange->sends;
    return std::nullopt;
}

bool hasFinal(const HostAnswer& host)
{
    return !host.text.empty();
}

// Takes `text`, which came from `from`, when it answers the exchange's command line: one
// "acting" and one final answer a host, a settling answer in place of one that does not settle.
void take(Exchange& exchange, const std::string& from, std::string text)
{
    std::optional<answer::Answer> parsed = answer::parse(text);
    if (!parsed || parsed->line != exchange.line) {
        ++exchange.ignored.notAnswer;
        return;
    }
    auto kept = std::find_if(exchange.answers.begin(), exchange.answers.end(),
                             [&](const HostAnswer& host) { return host.from == from; });
    if (kept == exchange.answers.end()) {
        HostAnswer first;
        first.from = from;
        exchange.answers.push_back(std::move(first));
        kept = exchange.answers.end() - 1;
    }
    HostAnswer& host = *kept;
    if (!answer::isFinal(parsed->outcome)) {
        if (host.acting || hasFinal(host))
            ++exchange.ignored.repeated;
        host.acting = true;
        return;
    }
    HostAnswer reply;
    reply.from = from;
    reply.acting = host.acting;
    reply.text = std::move(text);
    reply.sentBefore = exchange.sends;
    if (hasFinal(host) && (settles(host) || !settles(reply))) {
        ++exchange.ignored.repeated;
        return;
    }
    host = std::move(reply);
    // Read from the text where it now stands, which the views point into.
    host.answer = *answer::parse(host.text);
}

void receiveAll(Endpoint& end)
{
    Exchange& exchange = *end.exchange;
    for (;;) {
        char buffer[kMostAnswer];
        sockaddr_storage from{};
        socklen_t length = sizeof from;
        ssize_t n = recvfrom(end.fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0 && errno == EINTR)
            continue;
        // Nothing more for now, or an error (an ICMP error on a connected socket among them),
        // which is no answer either: the wait goes on.
        if (n < 0) {
            exchange.portUnreachable = exchange.portUnreachable || errno == ECONNREFUSED;
            return;
        }
        if (!mayAnswer(*exchange.target, from, length)) {
            ++exchange.ignored.source;
            continue;
        }
        take(exchange, addressText(from, length), std::string(buffer, static_cast<size_t>(n)));
    }
}

// The datagrams that the kernel dropped at the socket since it was made (SK_MEMINFO_DROPS), for
// want of room in its buffer above all; nothing when the kernel does not tell.
std::optional<uint32_t> droppedAt(int fd)
{
    uint32_t memory[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof memory;
    if (getsockopt(fd, SOL_SOCKET, SO_MEMINFO, memory, &length) != 0 ||
        length < (SK_MEMINFO_DROPS + 1) * sizeof(uint32_t))
        return std::nullopt;
    return memory[SK_MEMINFO_DROPS];
}

bool settled(const Exchange& exchange)
{
    return std::any_of(exchange.answers.begin(), exchange.answers.end(),
                       [](const HostAnswer& host) { return hasFinal(host) && settles(host); });
}

// Whether the exchange is still to be sent again.
bool repeating(const Exchange& exchange)
{
    if (exchange.target->many)
        return exchange.answers.empty();
    return !settled(exchange);
}

// What an answer that just came changes in the repeats: once a host has the command (it said
// "acting", or refused a repeat as replayed), a repeat only fetches a final answer that was lost.
void afterAnswers(Endpoint& end, size_t heardBefore, Clock::time_point now, const Waiting& waiting)
{
    const Exchange& exchange = *end.exchange;
    if (exchange.target->many || exchange.answers.size() == heardBefore || end.interval.count() >= waiting.afterActingMs)
        return;
    end.interval = Ms(waiting.afterActingMs);
    end.nextRepeat = now + end.interval;
}

// Room for a socket a host beside the descriptors open already: the soft limit on open files,
// 1,024 on many desktops, raised towards the hard one, as far as it allows.
void makeRoomFor(size_t sockets)
{
    constexpr rlim_t kBesides = 64;
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY || files.rlim_cur >= sockets + kBesides)
        return;
    files.rlim_cur = files.rlim_max == RLIM_INFINITY ? sockets + kBesides : std::min<rlim_t>(files.rlim_max, sockets + kBesides);
    setrlimit(RLIMIT_NOFILE, &files);
}

}  // namespace

bool settles(const HostAnswer& host)
{
    return !(host.answer.outcome == answer::Outcome::kRefused && host.answer.refusal == answer::kReplayed &&
             host.sentBefore > 1);
}

void exchange(std::vector<Exchange>& exchanges, const Waiting& waiting,
              const std::function<void(const Exchange&)>& sent)
{
    makeRoomFor(exchanges.size());
    std::vector<Endpoint> ends;
    Clock::time_point start = Clock::now();
    for (Exchange& exchange : exchanges) {
        Endpoint end;
        end.exchange = &exchange;
        Status failed = openSocket(end, waiting);
        if (!failed)
            failed = sendOnce(end);
        if (failed) {
            exchange.failure = failed->text;
            if (end.fd >= 0)
                close(end.fd);
            continue;
        }
        end.interval = Ms(waiting.firstRepeatMs);
        end.nextRepeat = Clock::now() + end.interval;
        sent(exchange);
        ends.push_back(end);
    }
    Clock::time_point deadline = start + Ms(waiting.totalMs);
    for (;;) {
        Clock::time_point now = Clock::now();
        bool waitingForAny = std::any_of(ends.begin(), ends.end(), [](const Endpoint& end) {
            return end.exchange->target->many || !settled(*end.exchange);
        });
        if (!waitingForAny || now >= deadline)
            break;
        Clock::time_point until = deadline;
        for (Endpoint& end : ends) {
            if (!repeating(*end.exchange))
                continue;
            if (now >= end.nextRepeat) {
                // The same bytes again: a host that has them answers from its record of them.
                (void)sendOnce(end);
                if (end.interval.count() < waiting.afterActingMs)
                    end.interval = std::min(end.interval * 2, Ms(waiting.longestRepeatMs));
                end.nextRepeat = now + end.interval;
            }
            until = std::min(until, end.nextRepeat);
        }
        auto ms = std::chrono::ceil<Ms>(until - now).count();
        std::vector<pollfd> polled;
        for (const Endpoint& end : ends)
            polled.push_back({end.fd, POLLIN, 0});
        if (poll(polled.data(), polled.size(), static_cast<int>(std::max<decltype(ms)>(ms, 0))) <= 0)
            continue;
        now = Clock::now();
        for (size_t i = 0; i < ends.size(); ++i) {
            if (polled[i].revents == 0)
                continue;
            size_t heardBefore = ends[i].exchange->answers.size();
            receiveAll(ends[i]);
            afterAnswers(ends[i], heardBefore, now, waiting);
        }
    }
    for (Endpoint& end : ends) {
        // What is in the buffer at the end came in time: it is counted too.
        receiveAll(end);
        end.exchange->dropped = droppedAt(end.fd);
        close(end.fd);
    }
}
