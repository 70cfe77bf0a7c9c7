// The daemon's answers to signed commands: which commands get one, how many refusals a second,
// the final answers kept for repeats, and the datagram back to the sender.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <vector>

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

/// The final answers to the commands acted on, beside the memory of those commands, as a reply
/// cache keeps them: a sender whose answer was lost sends the same datagram again, and gets the
/// same answer, not a refusal as a replay.
class ReplyCache {
public:
    /// As many as the replay memory holds.
    static constexpr size_t kCapacity = Replays::kCapacity;
    /// How long an answer is kept, in nanoseconds: as long as its command can pass the window
    /// (30 s behind this host's clock and 5 s ahead), after which a repeat is refused for its time.
    static constexpr int64_t kKept = (SignedCommands::kWindow + SignedCommands::kAhead) * 1'000'000'000;

    /// Keeps `answer`, the final answer to `datagram` from `from`, at `now` (nanoseconds on a
    /// monotonic clock). When full, the oldest answer is forgotten.
    void keep(const Peer& from, std::string_view datagram, std::string answer, int64_t now);

    /// The answer kept for `datagram` from exactly `from` (address and port), or null.
    const std::string* find(const Peer& from, std::string_view datagram, int64_t now) const;

private:
    struct Entry {
        int64_t at;
        std::array<unsigned char, 32> digest;  // BLAKE2b of the datagram, which may be 1 KiB
        sockaddr_storage from;
        std::string answer;
    };
    std::vector<Entry> entries_;
};

/// The answers of one listener, sent from its socket `fd`.
class Answers {
public:
    /// Refusal answers a second, for the whole daemon: a captured command replayed under forged
    /// sources gets no more than this many datagrams sent anywhere. Repeated answers count too.
    static constexpr int64_t kRefusalsPerSecond = 20;

    explicit Answers(int fd) : fd_(fd), refusals_(kRefusalsPerSecond) {}

    /// Before the signed command `line` is carried out: one answer to `to` that it is, no longer
    /// than the datagram of `size` bytes that carried it, so that its sender stops repeating it
    /// while the utility runs. Not within the rate limit: only a command acted on gets it.
    void acting(const Peer& to, std::string_view line, size_t size);

    /// After the signed command `line`, carried by `datagram`, was carried out with `outcome`:
    /// one answer to `to`, no longer than the datagram, kept for its repeats.
    void acted(const Peer& to, std::string_view line, const CommandOutcome& outcome, std::string_view datagram);

    /// The final answer kept for `datagram` from `from`, when it is a repeat of a command acted
    /// on; null when it is not (then it is a replay).
    const std::string* kept(const Peer& from, std::string_view datagram) const;

    /// A repeat's answer, `kept`, sent to `to` again, within the rate limit of refusals.
    void repeat(const Peer& to, const std::string& kept);

    /// After the signed command `line`, whose signature verified under a key listed for the
    /// sender, was refused: one answer to `to` with the refusal and its reason, no longer than
    /// its datagram, within the rate limit. A refusal that comes before the signature is known
    /// to be good gets nothing.
    void refused(const Peer& to, Refusal refusal, std::string_view reason, std::string_view line, size_t size);

private:
    void send(const Peer& to, std::string_view text);
    int fd_;
    RateLimit refusals_;
    ReplyCache cache_;
};
