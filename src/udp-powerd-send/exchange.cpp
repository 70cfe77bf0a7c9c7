// The datagrams out and the answers back: each signed command sent, sent again while no answer
// has come, and the answers that name its command line gathered until the wait ends.
#include "exchange.h"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "address.h"
#include "errtext.h"

namespace {

using Clock = std::chrono::steady_clock;

// Room for any answer: the daemon's are never longer than the datagram they answer.
constexpr size_t kMostAnswer = 2048;

struct Endpoint {
    Exchange* exchange;
    int fd = -1;
};

Status openSocket(Endpoint& end)
{
    const Target& target = *end.exchange->target;
    end.fd = socket(target.address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (end.fd < 0)
        return Failure{"socket: " + errorText(errno)};
    // Needed for a broadcast address, and harmless for any other.
    int on = 1;
    if (target.address.ss_family == AF_INET && setsockopt(end.fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
        return Failure{"setsockopt SO_BROADCAST: " + errorText(errno)};
    return std::nullopt;
}

Status sendOnce(Endpoint& end)
{
    const Target& target = *end.exchange->target;
    const std::string& payload = end.exchange->payload;
    ssize_t n;
    while ((n = sendto(end.fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&target.address),
                       target.length)) < 0 &&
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

// Keeps `reply` when it answers the exchange's command line, at most one a host, a settling
// answer in place of an unsettling one.
void keep(Exchange& exchange, HostAnswer reply)
{
    std::optional<answer::Answer> parsed = answer::parse(reply.text);
    if (!parsed || parsed->line != exchange.line)
        return;
    reply.answer = *parsed;
    for (HostAnswer& kept : exchange.answers) {
        if (kept.from != reply.from)
            continue;
        if (!settles(kept) && settles(reply)) {
            kept = std::move(reply);
            // The views point into the text, which may have moved; read them again from there.
            kept.answer = *answer::parse(kept.text);
        }
        return;
    }
    exchange.answers.push_back(std::move(reply));
    HostAnswer& stored = exchange.answers.back();
    stored.answer = *answer::parse(stored.text);
}

void receiveAll(Endpoint& end)
{
    for (;;) {
        char buffer[kMostAnswer];
        sockaddr_storage from{};
        socklen_t length = sizeof from;
        ssize_t n = recvfrom(end.fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0 && errno == EINTR)
            continue;
        // Nothing more for now, or an error, which is no answer either: the wait goes on.
        if (n < 0)
            return;
        HostAnswer reply;
        reply.from = addressText(from, length);
        reply.text.assign(buffer, static_cast<size_t>(n));
        reply.sentBefore = end.exchange->sends;
        keep(*end.exchange, std::move(reply));
    }
}

bool answered(const Exchange& exchange)
{
    return !exchange.answers.empty();
}

bool done(const Exchange& exchange)
{
    if (!exchange.failure.empty())
        return true;
    if (exchange.target->many)
        return false;
    for (const HostAnswer& reply : exchange.answers)
        if (settles(reply))
            return true;
    return false;
}

}  // namespace

bool settles(const HostAnswer& reply)
{
    return !(reply.answer.outcome == answer::Outcome::kRefused && reply.answer.refusal == answer::kReplayed &&
             reply.sentBefore > 1);
}

void exchange(std::vector<Exchange>& exchanges, const Waiting& waiting,
              const std::function<void(const Exchange&)>& sent)
{
    std::vector<Endpoint> ends;
    for (Exchange& exchange : exchanges) {
        Endpoint end{&exchange};
        Status failed = openSocket(end);
        if (!failed)
            failed = sendOnce(end);
        if (failed) {
            exchange.failure = failed->text;
            if (end.fd >= 0)
                close(end.fd);
            continue;
        }
        sent(exchange);
        ends.push_back(end);
    }
    Clock::time_point start = Clock::now();
    Clock::time_point deadline = start + std::chrono::milliseconds(waiting.totalMs);
    int resent = 0;
    for (;;) {
        bool waitingForAny = false;
        for (const Endpoint& end : ends)
            waitingForAny = waitingForAny || !done(*end.exchange);
        Clock::time_point now = Clock::now();
        if (!waitingForAny || now >= deadline)
            break;
        Clock::time_point nextResend = start + std::chrono::milliseconds(waiting.resendMs * (resent + 1));
        if (resent < waiting.resends && now >= nextResend) {
            // The same bytes again: a host that got the first refuses the repeat as replayed.
            for (Endpoint& end : ends)
                if (!answered(*end.exchange) && !done(*end.exchange))
                    (void)sendOnce(end);
            ++resent;
            continue;
        }
        Clock::time_point until = resent < waiting.resends && nextResend < deadline ? nextResend : deadline;
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
        std::vector<pollfd> polled;
        for (const Endpoint& end : ends)
            polled.push_back({end.fd, POLLIN, 0});
        if (poll(polled.data(), polled.size(), static_cast<int>(ms)) <= 0)
            continue;
        for (size_t i = 0; i < ends.size(); ++i)
            if (polled[i].revents != 0)
                receiveAll(ends[i]);
    }
    for (Endpoint& end : ends)
        close(end.fd);
}
