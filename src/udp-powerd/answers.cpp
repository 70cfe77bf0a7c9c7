// The daemon's answers to signed commands: which commands get one, how many refusals a second,
// and the datagram back to the sender.
#include "answers.h"

#include <cerrno>
#include <ctime>
#include <optional>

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

}  // namespace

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

void Answers::acted(const Peer& to, std::string_view line, const CommandOutcome& outcome, size_t size)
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
    send(to, answer::format(reply, size));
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
