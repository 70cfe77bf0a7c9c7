// Signed commands: the checks before one is acted on, with the clock as an input, over
// signatures that the real ssh-keygen made.
#include "signedcommand.h"

#include <gtest/gtest.h>

#include "address.h"
#include "support.h"

namespace {

constexpr int64_t kNow = 1765000000;
constexpr int64_t kStart = kNow - 600;

in6_addr ip(const char* text)
{
    return parseIp(text).value();
}

// A refusal as the tests name it: its kind and reason, or the word acted on.
std::string show(const Verdict& verdict)
{
    if (!verdict.refusal)
        return "act: " + std::string(verdict.word);
    static const char* const kNames[] = {"unsigned",     "malformed",   "bad signature", "wrong destination",
                                         "outside window", "before start", "after start", "replayed"};
    std::string out = kNames[static_cast<int>(*verdict.refusal)];
    return verdict.reason.empty() ? out : out + ": " + verdict.reason;
}

// `signature` armored again: CRLF line ends, base64 in lines of `width`, a final line end or not.
std::string rewrapped(const std::string& signature, const std::string& eol, size_t width, bool final)
{
    const std::string begin = "-----BEGIN SSH SIGNATURE-----\n", end = "-----END SSH SIGNATURE-----";
    std::string base64;
    for (char c : signature.substr(begin.size(), signature.find(end) - begin.size()))
        if (c != '\n')
            base64 += c;
    std::string out = begin.substr(0, begin.size() - 1) + eol;
    for (size_t at = 0; at < base64.size(); at += width)
        out += base64.substr(at, width) + eol;
    return out + end + (final ? eol : "");
}

class SignedCommandsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!test::SshKeygen::available(&why))
            GTEST_SKIP() << why;
        ASSERT_TRUE(sshsig::initialize() == std::nullopt);
        a = keygen.makeKey("a");
        keys.resize(1);
        keys[0].key = sshsig::parsePublicKey(test::readFile(a + ".pub")).value();
    }

    // "WORD TIME DESTINATION", a line feed and its signature by A.
    std::string payload(const std::string& line, const std::string& key = "")
    {
        return test::signedPayload(line, keygen.sign(key.empty() ? a : key, line));
    }

    static std::string line(const char* word, int64_t time, const char* destination)
    {
        return std::string(word) + " " + std::to_string(time) + " " + destination;
    }

    test::TempDir dir;
    test::SshKeygen keygen{dir};
    std::string a;
    std::vector<Senders::Key> keys;
};

TEST_F(SignedCommandsTest, EachCheck)
{
    std::string b = keygen.makeKey("b");
    std::string stop = line("stop", kNow, "192.0.2.7");
    std::string stopSignature = keygen.sign(a, stop);
    struct Case {
        std::string payload;
        const char* to;  // the destination that the kernel reports
        int64_t now;
        std::string verdict;
    };
    const Case cases[] = {
        {payload(stop), "192.0.2.7", kNow, "act: stop"},
        {payload(line("reboot", kNow - 5, "2001:db8::7")), "2001:db8::7", kNow, "act: reboot"},
        {payload(line("shutdown", kNow, "192.0.2.255")), "192.0.2.255", kNow, "act: shutdown"},
        {payload(line("stop", kNow, "ff02::1")), "ff02::1", kNow, "act: stop"},
        {payload(line("hello", kNow, "192.0.2.7")), "192.0.2.7", kNow, "act: hello"},  // the interpreter judges it
        {stop + "\r\n" + stopSignature, "192.0.2.7", kNow + 1, "act: stop"},  // CR before the line feed is not signed
        {test::signedPayload(line("stop", kNow + 2, "192.0.2.7"),
                             keygen.sign(a, line("stop", kNow + 2, "192.0.2.7"), "udp-powerd", "sha256")),
         "192.0.2.7", kNow, "act: stop"},
        // Unsigned, and malformed.
        {"stop", "192.0.2.7", kNow, "unsigned"},
        {"stop\n", "192.0.2.7", kNow, "unsigned"},
        {stop + "\n", "192.0.2.7", kNow, "unsigned"},
        {stopSignature, "192.0.2.7", kNow, "malformed: time \"SSH\" is not seconds since the epoch"},
        {stop + stopSignature, "192.0.2.7", kNow,
         "malformed: command line \"stop 1765000000 192.0.2.7-----BEGIN SSH SIGNATURE-----\" is not \"WORD UNIXTIME DESTINATION\""},
        {"stop  " + std::to_string(kNow) + " 192.0.2.7\n" + stopSignature, "192.0.2.7", kNow,
         "malformed: command line \"stop  1765000000 192.0.2.7\" is not \"WORD UNIXTIME DESTINATION\""},
        {"stop 1765000000\n" + stopSignature, "192.0.2.7", kNow,
         "malformed: command line \"stop 1765000000\" is not \"WORD UNIXTIME DESTINATION\""},
        {"stop 01765000000 192.0.2.7\n" + stopSignature, "192.0.2.7", kNow,
         "malformed: time \"01765000000\" is not seconds since the epoch"},
        {"stop -5 192.0.2.7\n" + stopSignature, "192.0.2.7", kNow, "malformed: time \"-5\" is not seconds since the epoch"},
        {"stop 99999999999999999999 192.0.2.7\n" + stopSignature, "192.0.2.7", kNow,
         "malformed: time \"99999999999999999999\" is not seconds since the epoch"},
        {"stop 9999999999999999999 192.0.2.7\n" + stopSignature, "192.0.2.7", kNow,
         "malformed: time \"9999999999999999999\" is not seconds since the epoch"},
        {"stop 1765000000 fe80::1%eth0\n" + stopSignature, "192.0.2.7", kNow,
         "malformed: destination \"fe80::1%eth0\" is not an IP address"},
        {stop + "\n" + stopSignature.substr(0, 120), "192.0.2.7", kNow, "malformed: no END line"},
        {stop + "\n" + stopSignature.substr(0, 100) + "*" + stopSignature.substr(101), "192.0.2.7", kNow,
         "malformed: bad base64"},
        // Signatures that do not hold: altered after signing, another namespace, another key.
        {payload(stop).replace(0, 4, "halt"), "192.0.2.7", kNow, "bad signature: signature does not verify"},
        {line("stop", kNow + 1, "192.0.2.7") + "\n" + stopSignature, "192.0.2.7", kNow,
         "bad signature: signature does not verify"},
        {line("stop", kNow, "192.0.2.8") + "\n" + stopSignature, "192.0.2.8", kNow,
         "bad signature: signature does not verify"},
        {test::signedPayload(stop, keygen.sign(a, stop, "file")), "192.0.2.7", kNow,
         "bad signature: namespace \"file\", not udp-powerd"},
        {payload(stop, b), "192.0.2.7", kNow,
         "bad signature: key " + keygen.fingerprint(b) + " is not listed for this sender"},
        // Genuine, but not for this host, not now, or not for the first time.
        {payload(stop), "192.0.2.8", kNow, "wrong destination: signed for 192.0.2.7, sent to 192.0.2.8"},
        {payload(stop), "::ffff:192.0.2.255", kNow, "wrong destination: signed for 192.0.2.7, sent to 192.0.2.255"},
        {payload(line("stop", kNow, "fe80::1")), "ff02::1", kNow, "wrong destination: signed for fe80::1, sent to ff02::1"},
        // Up to 30 s behind the clock and 5 s ahead of it.
        {payload(line("stop", kNow - 30, "192.0.2.7")), "192.0.2.7", kNow, "act: stop"},
        {payload(line("stop", kNow + 5, "192.0.2.7")), "192.0.2.7", kNow, "act: stop"},
        {payload(line("stop", kNow - 31, "192.0.2.7")), "192.0.2.7", kNow,
         "outside window: signed 31 s behind this host's clock, more than 30 s"},
        {payload(line("stop", kNow + 6, "192.0.2.7")), "192.0.2.7", kNow,
         "outside window: signed 6 s ahead of this host's clock, more than 5 s"},
        // Only what is dated more than 5 s after the start, whatever the clock says now.
        {payload(line("stop", kStart - 1, "192.0.2.7")), "192.0.2.7", kStart + 20,
         "before start: signed 1 s before this run started"},
        {payload(line("stop", kStart, "192.0.2.7")), "192.0.2.7", kStart,
         "after start: signed 0 s after this run started; a run takes only commands signed more than 5 s after "
         "its start"},
        {payload(line("stop", kStart + 5, "192.0.2.7")), "192.0.2.7", kStart + 20,
         "after start: signed 5 s after this run started; a run takes only commands signed more than 5 s after "
         "its start"},
        {payload(line("stop", kStart + 6, "192.0.2.7")), "192.0.2.7", kStart + 1, "act: stop"},
    };
    for (const Case& c : cases) {
        SignedCommands checks(kStart);
        EXPECT_EQ(show(checks.check(c.payload, keys, ip(c.to), c.now)), c.verdict) << c.payload;
    }
    SignedCommands checks(kStart);
    EXPECT_EQ(show(checks.check(payload(stop), keys, std::nullopt, kNow)),
              "wrong destination: signed for 192.0.2.7, sent to an unknown address");
}

// A command acted on once is refused from then on, however its armor is wrapped again; another
// command of the same second is not.
TEST_F(SignedCommandsTest, Replays)
{
    std::string stop = line("stop", kNow, "192.0.2.7");
    std::string signature = keygen.sign(a, stop);
    SignedCommands checks(kStart);
    in6_addr to = ip("192.0.2.7");
    ASSERT_EQ(show(checks.check(test::signedPayload(stop, signature), keys, to, kNow)), "act: stop");
    const std::string replays[] = {
        test::signedPayload(stop, signature),
        test::signedPayload(stop, rewrapped(signature, "\r\n", 70, true)),
        stop + "\r\n" + rewrapped(signature, "\r\n", 64, false),
        test::signedPayload(stop, rewrapped(signature, "\n", 76, false)),
        test::signedPayload(stop, rewrapped(signature, "\n", 1, true)),
    };
    for (const std::string& replay : replays)
        EXPECT_EQ(show(checks.check(replay, keys, to, kNow + 10)), "replayed: \"" + stop + "\"") << replay;
    EXPECT_EQ(show(checks.check(payload(line("reboot", kNow, "192.0.2.7")), keys, to, kNow + 10)), "act: reboot");
}

// udp-powerd(8)'s signed PowerShell block on Windows: the line written to a file by WriteAllText (UTF-8,
// no byte order mark, no line end), ssh-keygen signing that file, and the armor sent as the .sig
// file holds it, with CRLF line ends where Windows writes them. The other ways PowerShell writes
// a file put a byte order mark or a line end before or after the line, and those are signed too.
TEST_F(SignedCommandsTest, PowerShellBlock)
{
    std::string stop = line("stop", kNow, "192.0.2.7");
    struct Case {
        const char* written;
        std::string fileBytes;
        std::string verdict;
    };
    const Case cases[] = {
        {"by WriteAllText", stop, "act: stop"},
        {"with a byte order mark (Set-Content -Encoding UTF8)", "\xEF\xBB\xBF" + stop,
         "bad signature: signature does not verify"},
        {"with a line end (Set-Content, Out-File, a pipe)", stop + "\r\n", "bad signature: signature does not verify"},
    };
    for (const Case& c : cases) {
        std::string armor = rewrapped(keygen.sign(a, c.fileBytes), "\r\n", 70, true);
        SignedCommands checks(kStart);
        EXPECT_EQ(show(checks.check(stop + "\n" + armor, keys, ip("192.0.2.7"), kNow)), c.verdict) << c.written;
    }
}

// A datagram that fails a check is not remembered, though it carries the genuine command line:
// one signed by another key, and the genuine one sent to another address, leave the genuine one
// to be acted on.
TEST_F(SignedCommandsTest, OnlyWhatIsActedOnIsRemembered)
{
    std::string b = keygen.makeKey("b");
    keys.emplace_back().key = sshsig::parsePublicKey(test::readFile(b + ".pub")).value();
    std::string c = keygen.makeKey("c");
    std::string stop = line("stop", kNow, "192.0.2.7");
    SignedCommands checks(kStart);
    in6_addr to = ip("192.0.2.7");
    EXPECT_EQ(show(checks.check(payload(stop, c), keys, to, kNow)),
              "bad signature: key " + keygen.fingerprint(c) + " is not listed for this sender");
    EXPECT_EQ(show(checks.check(test::signedPayload(stop, keygen.sign(a, line("stop", kNow, "192.0.2.8"))), keys, to,
                                kNow)),
              "bad signature: signature does not verify");
    EXPECT_EQ(show(checks.check(payload(stop, b), keys, ip("192.0.2.255"), kNow)),
              "wrong destination: signed for 192.0.2.7, sent to 192.0.2.255");
    EXPECT_EQ(show(checks.check(payload(stop), keys, to, kNow)), "act: stop");
}

// Commands stay remembered while they are inside the window: three distinct ones of the same
// second are all acted on, and so is an older one still inside it.
TEST_F(SignedCommandsTest, NothingInsideTheWindowIsForgotten)
{
    SignedCommands checks(kStart);
    in6_addr to = ip("192.0.2.7");
    const std::string words[] = {"stop", "reboot", "shutdown"};
    for (const std::string& word : words)
        EXPECT_EQ(show(checks.check(payload(line(word.c_str(), kNow, "192.0.2.7")), keys, to, kNow + 2)), "act: " + word);
    for (const std::string& word : words)
        EXPECT_EQ(show(checks.check(payload(line(word.c_str(), kNow, "192.0.2.7")), keys, to, kNow + 3)),
                  "replayed: \"" + line(word.c_str(), kNow, "192.0.2.7") + "\"");
    EXPECT_EQ(show(checks.check(payload(line("stop", kNow - 20, "192.0.2.7")), keys, to, kNow + 3)), "act: stop");
}

// A command that has left the window is forgotten, and the floor it leaves refuses anything
// signed at or before its time, though nothing else of that time was remembered.
TEST(Replays, ForgetsByAge)
{
    Replays memory;
    memory.remember("stop", kNow, kNow - 30);
    memory.remember("reboot", kNow + 10, kNow - 20);
    EXPECT_EQ(memory.size(), 2u);
    memory.remember("shutdown", kNow + 31, kNow + 1);  // at kNow + 31 on the clock
    EXPECT_EQ(memory.size(), 2u);
    EXPECT_TRUE(memory.seen("stop", kNow));
    EXPECT_TRUE(memory.seen("other", kNow));
    EXPECT_TRUE(memory.seen("other", kNow - 5));
    EXPECT_FALSE(memory.seen("other", kNow + 1));
    EXPECT_TRUE(memory.seen("reboot", kNow + 10));
    EXPECT_FALSE(memory.seen("other", kNow + 10));
}

// The memory stays bounded, and what it forgets can never be acted on again, even when the clock
// is set back.
TEST_F(SignedCommandsTest, ForgottenCommandsStayRefused)
{
    SignedCommands checks(kStart);
    in6_addr to = ip("192.0.2.7");
    std::string old = payload(line("stop", kNow, "192.0.2.7"));
    ASSERT_EQ(show(checks.check(old, keys, to, kNow)), "act: stop");
    // 31 s later the first command lies outside the window and is forgotten once another comes.
    ASSERT_EQ(show(checks.check(payload(line("x", kNow + 31, "192.0.2.7")), keys, to, kNow + 31)), "act: x");
    EXPECT_EQ(show(checks.check(old, keys, to, kNow)), "replayed: \"stop 1765000000 192.0.2.7\"");  // clock set back

    Replays memory;
    for (int64_t i = 0; i < static_cast<int64_t>(Replays::kCapacity) + 10; ++i)
        memory.remember("c" + std::to_string(i), kNow + i, kNow - 30);
    EXPECT_EQ(memory.size(), Replays::kCapacity);
    EXPECT_TRUE(memory.seen("c0", kNow));  // forgotten, so refused
    EXPECT_TRUE(memory.seen("other", kNow + 9));
    EXPECT_FALSE(memory.seen("other", kNow + 10));
    EXPECT_TRUE(memory.seen("c10", kNow + 10));
}

}  // namespace
