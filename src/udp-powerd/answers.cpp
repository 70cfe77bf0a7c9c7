// The daemon's answers to signed commands: which commands get one, how many refusals a second,
// the final answers kept for repeats, and the datagram back to the sender.
#include "answers.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <optional>
#include <sodium.h>

#include "address.h"
#include "answer.h"
#include "errtext.h"
#include "output.h"

namespace {

constexpr std::string_view kAnswerFailed = "发送应答失败: %v\n";
constexpr std::string_view kUnknownWord = "unknown command word";

// The word that an answer gives for `refusal`; nothing for a refusal that is never answered:
// whoever sent such a datagram has shown no key, so it may not make the daemon send anything.
std::optional<std::string_view> refusalWord(Refusal refusal)
{
    switch (refusal) {
    case Refusal::kWrongDestination: return answer::kWrongDestination;
    case Refusal::kOutsideWindow: return answer::kOutsideWindow;
    case Refusal::kBeforeStart: return answer::kBeforeStart;
    case Refusal::kAfterStart: return answer::kAfterStart;
    case Refusal::kReplayed: return answer::kReplayed;
    case Refusal::kUnsigned:
    case Refusal::kMalformed:
    case Refusal::kBadSignature: return std::nullopt;
    }
    return std::nullopt;
}

int64_t monotonicNow()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::array<unsigned char, 32> digestOf(std::string_view datagram)
{
    std::array<unsigned char, 32> digest{};
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(datagram.data()),
                       datagram.size(), nullptr, 0);
    return digest;
}

// The same address and port (and zone), whatever else the kernel left in the structure.
bool samePeer(const sockaddr_storage& a, const sockaddr_storage& b)
{
    if (a.ss_family != b.ss_family)
        return false;
    if (a.ss_family == AF_INET) {
        const auto& x = reinterpret_cast<const sockaddr_in&>(a);
        const auto& y = reinterpret_cast<const sockaddr_in&>(b);
        return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    if (a.ss_family == AF_INET6) {
        const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
        const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
        return x.sin6_port == y.sin6_port && x.sin6_scope_id == y.sin6_scope_id &&
               std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
    }
    return false;
}

}  // namespace

void ReplyCache::keep(const Peer& from, std::string_view datagram, std::string answer, int64_t now)
{
    std::erase_if(entries_, [&](const Entry& entry) { return now - entry.at > kKept; });
    if (entries_.size() >= kCapacity)
        entries_.erase(entries_.begin());  // kept in the order they came
    Entry entry{now, digestOf(datagram), {}, std::move(answer)};
    std::memcpy(&entry.from, &from.address, std::min<size_t>(from.length, sizeof entry.from));
    entries_.push_back(std::move(entry));
}

const std::string* ReplyCache::find(const Peer& from, std::string_view datagram, int64_t now) const
{
    if (entries_.empty())
        return nullptr;
    std::array<unsigned char, 32> digest = digestOf(datagram);
    for (const Entry& entry : entries_)
        if (now - entry.at <= kKept && entry.digest == digest && samePeer(entry.from, from.address))
            return &entry.answer;
    return nullptr;
}

bool RateLimit::take(int64_t now)
{
    int64_t full = perSecond_ * kUnit;
    if (last_ != INT64_MIN && now > last_) {
        // Elapsed time beyond a second refills no more than a full bucket, and cannot overflow.
        int64_t elapsed = now - last_ < kUnit ? now - last_ : kUnit;
        tokens_ = tokens_ + elapsed * perSecond_ < full ? tokens_ + elapsed * perSecond_ : full;
    }
    if (last_ == INT64_MIN || now > last_)
        last_ = now;
    if (tokens_ < kUnit)
        return false;
    tokens_ -= kUnit;
    return true;
}

void Answers::acting(const Peer& to, std::string_view line, size_t size)
{
    send(to, answer::format({answer::Outcome::kActing, {}, line, {}}, size));
}

void Answers::acted(const Peer& to, std::string_view line, const CommandOutcome& outcome, std::string_view datagram)
{
    answer::Answer reply;
    reply.line = line;
    if (!outcome.known) {
        reply.outcome = answer::Outcome::kFailed;
        reply.detail = kUnknownWord;
    } else if (outcome.failure) {
        reply.outcome = answer::Outcome::kFailed;
        reply.detail = outcome.failure->text;
    }
    std::string text = answer::format(reply, datagram.size());
    send(to, text);
    cache_.keep(to, datagram, std::move(text), monotonicNow());
}

const std::string* Answers::kept(const Peer& from, std::string_view datagram) const
{
    return cache_.find(from, datagram, monotonicNow());
}

void Answers::repeat(const Peer& to, const std::string& kept)
{
    if (refusals_.take(monotonicNow()))
        send(to, kept);
}

void Answers::refused(const Peer& to, Refusal refusal, std::string_view reason, std::string_view line, size_t size)
{
    std::optional<std::string_view> word = refusalWord(refusal);
    if (!word || !refusals_.take(monotonicNow()))
        return;
    send(to, answer::format({answer::Outcome::kRefused, *word, line, reason}, size));
}

void Answers::send(const Peer& to, std::string_view text)
{
    if (text.empty())
        return;
    ssize_t n;
    while ((n = sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to.address),
                       to.length)) < 0 &&
           errno == EINTR) {
    }
    // A full send buffer on the non-blocking socket drops the answer, like any loss on the way.
    if (n < 0) {
        int err = errno;
        logEntry(Priority::kWarning, kAnswerFailed, {"sendto " + addressText(to.address, to.length) + ": " + errorText(err)});
    }
}
