// The answer to a signed command: its text, read back as written and cut to fit; the daemon's
// limit on refusal answers, and the final answers it keeps for repeats.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "answer.h"
#include "answers.h"

namespace {

using answer::Answer;
using answer::Outcome;

const std::string kLine = "stop 1765000000 192.0.2.7";
const std::string kQuoted = "\"" + kLine + "\"";

TEST(Answer, WrittenAndReadBack)
{
    struct Case {
        Answer answer;
        size_t most;
        std::string text;  // empty: nothing fits
    };
    const std::vector<Case> cases = {
        {{Outcome::kActed, "", kLine, ""}, 330, "udp-powerd/1 acted\n" + kLine + "\n"},
        {{Outcome::kActing, "", kLine, ""}, 330, "udp-powerd/1 acting\n" + kLine + "\n"},
        // Acting and acted carry no detail, even when one is given.
        {{Outcome::kActing, "", kLine, "ignored"}, 330, "udp-powerd/1 acting\n" + kLine + "\n"},
        {{Outcome::kFailed, "", kLine, "exit status 1"}, 330, "udp-powerd/1 failed\n" + kLine + "\nexit status 1\n"},
        {{Outcome::kRefused, answer::kReplayed, kLine, kQuoted}, 330,
         "udp-powerd/1 refused replayed\n" + kLine + "\n\"" + kLine + "\"\n"},
        {{Outcome::kRefused, answer::kOutsideWindow, kLine, "signed 31 s behind"}, 330,
         "udp-powerd/1 refused window\n" + kLine + "\nsigned 31 s behind\n"},
        // Never longer than `most`: the detail is cut, then the answer is none at all.
        {{Outcome::kFailed, "", kLine, "exit status 1"}, 51, "udp-powerd/1 failed\n" + kLine + "\nexit\n"},
        {{Outcome::kFailed, "", kLine, "exit status 1"}, 47, "udp-powerd/1 failed\n" + kLine + "\n\n"},
        {{Outcome::kFailed, "", kLine, "exit status 1"}, 46, ""},
        {{Outcome::kActed, "", kLine, ""}, 45, "udp-powerd/1 acted\n" + kLine + "\n"},
        {{Outcome::kActed, "", kLine, ""}, 44, ""},
        {{Outcome::kActing, "", kLine, ""}, 46, "udp-powerd/1 acting\n" + kLine + "\n"},
        {{Outcome::kActing, "", kLine, ""}, 45, ""},
        // A line feed in a detail ends it: it could pass for a line of the form.
        {{Outcome::kFailed, "", kLine, "one\ntwo"}, 330, "udp-powerd/1 failed\n" + kLine + "\none\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string text = answer::format(c.answer, c.most);
        EXPECT_EQ(text, c.text);
        EXPECT_LE(text.size(), c.most);
        if (text.empty())
            continue;
        std::optional<Answer> read = answer::parse(text);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->outcome, c.answer.outcome);
        EXPECT_EQ(read->refusal, c.answer.refusal);
        EXPECT_EQ(read->line, c.answer.line);
        EXPECT_TRUE(c.answer.detail.starts_with(read->detail));
        EXPECT_EQ(answer::isFinal(read->outcome), read->outcome != Outcome::kActing);
    }
}

TEST(Answer, AnythingElseIsNoAnswer)
{
    for (const std::string& text : std::vector<std::string>{
             std::string(""),
             "udp-powerd/1 acted\n" + kLine,                       // no final line feed
             "udp-powerd/1 acted\n" + kLine + "\nmore\n",          // a detail where none belongs
             "udp-powerd/1 acting\n" + kLine + "\nmore\n",
             "udp-powerd/1 acting\n" + kLine,
             "udp-powerd/1 actin\n" + kLine + "\n",
             "udp-powerd/1 acting \n" + kLine + "\n",
             "udp-powerd/1 failed\n" + kLine + "\n",               // a failure without its detail
             "udp-powerd/1 refused\n" + kLine + "\nwhy\n",         // a refusal without its word
             "udp-powerd/1 refused unsigned\n" + kLine + "\nx\n",  // never answered
             "udp-powerd/2 acted\n" + kLine + "\n",                // another version
             "udp-powerd/1  acted\n" + kLine + "\n",
             "udp-powerd/1 Acted\n" + kLine + "\n",
             "udp-powerd/1 acted\n\n",                             // no command line
             "stop\n",
         }) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(answer::parse(text).has_value());
    }
}

// A full second's worth at once, then one more for each 1/20 s that passes; a long pause fills
// the budget again, never beyond a second's worth, however much of it was left before.
TEST(RateLimit, TwentyASecond)
{
    constexpr int64_t kSecond = 1'000'000'000;
    RateLimit limit(Answers::kRefusalsPerSecond);
    int64_t now = 5 * kSecond;
    int taken = 0;
    for (int i = 0; i < 1000; ++i)
        taken += limit.take(now) ? 1 : 0;
    EXPECT_EQ(taken, 20);
    EXPECT_FALSE(limit.take(now + kSecond / 20 - 1));
    EXPECT_TRUE(limit.take(now + kSecond / 20));
    EXPECT_FALSE(limit.take(now + kSecond / 20));
    // 1000 events spread over one second: 20 at once, then one each 50 ms.
    now += 10 * kSecond;
    taken = 0;
    for (int i = 0; i < 1000; ++i)
        taken += limit.take(now + i * kSecond / 1000) ? 1 : 0;
    EXPECT_EQ(taken, 20 + 19);
    // A clock that goes back refills nothing.
    EXPECT_FALSE(limit.take(now));
    // A budget partly spent, then a pause: a second's worth again, and not what was left on top.
    now += 10 * kSecond;
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(limit.take(now));
    now += 2 * kSecond;
    taken = 0;
    for (int i = 0; i < 1000; ++i)
        taken += limit.take(now) ? 1 : 0;
    EXPECT_EQ(taken, 20);
}

// A kept answer is found for the same datagram from the same address and port only, while its
// command can still pass the window, and the oldest goes first when the cache is full.
TEST(ReplyCache, TheSameDatagramFromTheSameSender)
{
    auto peer = [](const char* address, uint16_t port, uint32_t zone = 0) {
        sockaddr_storage storage{};
        if (std::string_view(address).find(':') == std::string_view::npos) {
            auto& in = reinterpret_cast<sockaddr_in&>(storage);
            in.sin_family = AF_INET;
            in.sin_port = htons(port);
            inet_pton(AF_INET, address, &in.sin_addr);
        } else {
            auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
            in6.sin6_family = AF_INET6;
            in6.sin6_port = htons(port);
            in6.sin6_scope_id = zone;
            inet_pton(AF_INET6, address, &in6.sin6_addr);
        }
        return storage;
    };
    constexpr int64_t kSecond = 1'000'000'000;
    const sockaddr_storage v4 = peer("192.0.2.7", 40000), v6 = peer("fe80::7", 40000, 2);
    ReplyCache cache;
    cache.keep({v4, sizeof(sockaddr_in)}, "datagram one", "answer one", 100 * kSecond);
    cache.keep({v6, sizeof(sockaddr_in6)}, "datagram two", "answer two", 101 * kSecond);

    struct Case {
        sockaddr_storage from;
        std::string datagram;
        int64_t now;
        const char* answer;  // null: none
    };
    const std::vector<Case> cases = {
        {v4, "datagram one", 100 * kSecond, "answer one"},
        {v6, "datagram two", 101 * kSecond, "answer two"},
        {v4, "datagram one", 100 * kSecond + ReplyCache::kKept, "answer one"},
        {v4, "datagram one", 100 * kSecond + ReplyCache::kKept + 1, nullptr},  // its command is out of the window
        {v4, "datagram two", 101 * kSecond, nullptr},                            // another sender's
        {v4, "datagram one ", 100 * kSecond, nullptr},                           // not the same bytes
        {peer("192.0.2.7", 40001), "datagram one", 100 * kSecond, nullptr},      // another port
        {peer("192.0.2.8", 40000), "datagram one", 100 * kSecond, nullptr},      // another address
        {peer("fe80::7", 40000, 3), "datagram two", 101 * kSecond, nullptr},     // another link
        {peer("fe80::7", 40001, 2), "datagram two", 101 * kSecond, nullptr},
        {peer("::ffff:192.0.2.7", 40000), "datagram one", 100 * kSecond, nullptr},
    };
    for (const Case& c : cases) {
        const std::string* found = cache.find({c.from, sizeof(sockaddr_in6)}, c.datagram, c.now);
        EXPECT_EQ(found == nullptr ? "(none)" : *found, c.answer == nullptr ? "(none)" : c.answer)
            << c.datagram << " at " << c.now;
    }

    // Full: the oldest is forgotten for the newest. Old ones go when a new one is kept.
    for (size_t i = 2; i < ReplyCache::kCapacity; ++i)
        cache.keep({v4, sizeof(sockaddr_in)}, "more " + std::to_string(i), "answer", 102 * kSecond);
    EXPECT_NE(cache.find({v4, sizeof(sockaddr_in)}, "datagram one", 102 * kSecond), nullptr);
    cache.keep({v4, sizeof(sockaddr_in)}, "the newest", "answer", 102 * kSecond);
    EXPECT_EQ(cache.find({v4, sizeof(sockaddr_in)}, "datagram one", 102 * kSecond), nullptr);
    EXPECT_NE(cache.find({v6, sizeof(sockaddr_in6)}, "datagram two", 102 * kSecond), nullptr);
    EXPECT_NE(cache.find({v4, sizeof(sockaddr_in)}, "the newest", 102 * kSecond), nullptr);
}

}  // namespace
