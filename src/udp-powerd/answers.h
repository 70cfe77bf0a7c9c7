// The daemon's answers to signed commands: which commands get one, how many refusals a second,
// and the datagram back to the sender.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <sys/socket.h>

#include "command.h"
#include "signedcommand.h"

/// A budget of events a second, refilled continuously, with a burst of at most one second's worth.
class RateLimit {
public:
    explicit RateLimit(int64_t perSecond) : perSecond_(perSecond), tokens_(perSecond * kUnit) {}

    /// Whether one more event fits at `now` (nanoseconds on a monotonic clock); if so it is counted.
    bool take(int64_t now);

private:
    // A token is kUnit parts, so that a refill of a fraction of a token is not lost.
    static constexpr int64_t kUnit = 1'000'000'000;
    int64_t perSecond_;
    int64_t tokens_;
    int64_t last_ = INT64_MIN;
};

/// Where an answer goes: the sender's address as the datagram's receive gave it.
struct Peer {
    const sockaddr_storage& address;
    socklen_t length;
};

/// The answers of one listener, sent from its socket `fd`.
class Answers {
public:
    /// Refusal answers a second, for the whole daemon: a captured command replayed under forged
    /// sources gets no more than this many datagrams sent anywhere.
    static constexpr int64_t kRefusalsPerSecond = 20;

    explicit Answers(int fd) : fd_(fd), refusals_(kRefusalsPerSecond) {}

    /// After the signed command `line` was carried out with `outcome`: one answer to `to`, no
    /// longer than the datagram of `size` bytes that carried the command.
    void acted(const Peer& to, std::string_view line, const CommandOutcome& outcome, size_t size);

    /// After the signed command `line`, whose signature verified under a key listed for the
    /// sender, was refused: one answer to `to` with the refusal and its reason, no longer than
    /// its datagram, within the rate limit. A refusal that comes before the signature is known
    /// to be good gets nothing.
    void refused(const Peer& to, Refusal refusal, std::string_view reason, std::string_view line, size_t size);

private:
    void send(const Peer& to, std::string_view text);
    int fd_;
    RateLimit refusals_;
};
