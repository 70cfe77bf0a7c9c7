// The permitted senders: the file's format and the check of a sender.
#include "senders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "errtext.h"
#include "address.h"
#include "support.h"

namespace {

// An address as senderAddress gives a sender's: IPv4 in its mapped form.
in6_addr sender(const char* ip)
{
    return parseIp(ip).value();
}

bool permits(const Senders& senders, const in6_addr& address)
{
    return senders.find(address) != nullptr;
}

TEST(Senders, ParsesEntriesCommentsAndBlankLines)
{
    Result<Senders> senders = Senders::parse("# permitted\n"
                                             "  192.0.2.7  \n"
                                             "\n"
                                             "\t2001:db8::1\t# the admin host\r\n"
                                             "::ffff:198.51.100.1\n"
                                             "fe80::1\n"
                                             "   # indented comment\n"
                                             "198.51.100.2\r\n"  // CRLF, no comment
                                             "203.0.113.9",  // no final line feed
                                             "f");
    ASSERT_TRUE(senders.ok()) << senders.failure();
    const std::pair<const char*, bool> cases[] = {
        {"192.0.2.7", true},        {"::ffff:192.0.2.7", true},  // the same address on a dual-stack socket
        {"198.51.100.1", true},     {"2001:db8::1", true},
        {"198.51.100.2", true},
        {"203.0.113.9", true},      {"192.0.2.8", false},
        {"2001:db8::2", false},     {"127.0.0.1", false},
        {"fe80::1", true},
        // IPv4-compatible, NAT64 and unspecified senders are IPv6 addresses: no IPv4 entry
        // matches them.
        {"::192.0.2.7", false},     {"64:ff9b::192.0.2.7", false},
        {"::", false},
    };
    for (auto [ip, permitted] : cases)
        EXPECT_EQ(permits(senders.value(), sender(ip)), permitted) << ip;
}

TEST(Senders, EmptyContentPermitsNobody)
{
    for (const char* content : {"", "\n\n", "# nobody yet\n"}) {
        Result<Senders> senders = Senders::parse(content, "f");
        ASSERT_TRUE(senders.ok());
        EXPECT_TRUE(senders.value().empty());
        EXPECT_FALSE(permits(senders.value(), sender("127.0.0.1")));
    }
}

TEST(Senders, BadLineNamesFileLineAndText)
{
    const std::pair<std::string, std::string> cases[] = {
        {"10.0.0.1\n\n10.0.0.300\n", "/etc/s:3: invalid IP address \"10.0.0.300\""},
        {"192.0.2.7:8822", "/etc/s:1: invalid IP address \"192.0.2.7:8822\""},
        {"10.0.0.0/8", "/etc/s:1: invalid IP address \"10.0.0.0/8\""},
        {"fe80::1%eth0", "/etc/s:1: invalid IP address \"fe80::1%eth0\""},
        {"[::1]", "/etc/s:1: invalid IP address \"[::1]\""},
        {"localhost", "/etc/s:1: invalid IP address \"localhost\""},
        {"010.0.0.1", "/etc/s:1: invalid IP address \"010.0.0.1\""},
        {"10.1", "/etc/s:1: invalid IP address \"10.1\""},
        {"1.2.3.4 5.6.7.8", "/etc/s:1: invalid key \"5.6.7.8\": key type \"5.6.7.8\" is not taken, only ssh-ed25519"},
        {"1.2.3.4/24 ssh-ed25519 AAAA", "/etc/s:1: invalid IP address \"1.2.3.4/24\""},
        {std::string("1.2.3.4\0x", 9), "/etc/s:1: invalid IP address \"1.2.3.4\\x00x\""},
        {"\x01\"\\\xff", "/etc/s:1: invalid IP address \"\\x01\\\"\\\\\\xff\""},
        // Every byte outside printable ASCII is escaped: a BOM or a no-break space must not look
        // like part of a valid address.
        {"\xEF\xBB\xBF" "192.0.2.7", "/etc/s:1: invalid IP address \"\\xef\\xbb\\xbf192.0.2.7\""},
        {"192.0.2.7\xC2\xA0", "/etc/s:1: invalid IP address \"192.0.2.7\\xc2\\xa0\""},
        {"\x7f~", "/etc/s:1: invalid IP address \"\\x7f~\""},
        // At most 80 bytes of the line are shown; "..." marks a line that was cut.
        {std::string(80, 'a'), "/etc/s:1: invalid IP address \"" + std::string(80, 'a') + "\""},
        {std::string(81, 'a'), "/etc/s:1: invalid IP address \"" + std::string(80, 'a') + "\"..."},
        {std::string(100, 'a'), "/etc/s:1: invalid IP address \"" + std::string(80, 'a') + "\"..."},
    };
    for (const auto& [content, failure] : cases) {
        Result<Senders> senders = Senders::parse(content, "/etc/s");
        ASSERT_FALSE(senders.ok()) << content;
        EXPECT_EQ(senders.failure(), failure);
    }
}

// A line may bind keys to its address; an address with keys takes only signed commands, however
// many plain lines also name it.
TEST(Senders, KeyedLines)
{
    std::string why;
    if (!test::SshKeygen::available(&why))
        GTEST_SKIP() << why;
    test::TempDir dir;
    test::SshKeygen keygen(dir);
    auto publicLine = [&](const std::string& name, const std::string& type = "ed25519") {
        std::string line = test::readFile(keygen.makeKey(name, type) + ".pub");
        return line.substr(0, line.find('\n'));
    };
    std::string a = publicLine("a"), b = publicLine("b"), rsa = publicLine("r", "rsa");
    auto key = [](const std::string& line) { return sshsig::parsePublicKey(line).value(); };

    Result<Senders> senders = Senders::parse("192.0.2.7 " + a + "\n"
                                             "192.0.2.7\t" + b + "  # the second admin\n"
                                             "192.0.2.7\n"        // plain as well: adds nothing
                                             "::ffff:192.0.2.7 " + a + "\n"  // the same key again
                                             "198.51.100.1\n"
                                             "2001:db8::1 " + b + "\r\n",
                                             "f");
    ASSERT_TRUE(senders.ok()) << senders.failure();
    const Senders::Entry* keyed = senders.value().find(sender("192.0.2.7"));
    ASSERT_NE(keyed, nullptr);
    EXPECT_EQ(keyed->keys, (std::vector<sshsig::PublicKey>{key(a), key(b)}));
    EXPECT_EQ(senders.value().find(sender("2001:db8::1"))->keys, std::vector<sshsig::PublicKey>{key(b)});
    EXPECT_TRUE(senders.value().find(sender("198.51.100.1"))->keys.empty());
    EXPECT_EQ(senders.value().find(sender("192.0.2.8")), nullptr);
    EXPECT_TRUE(senders.value().anyKeys());
    EXPECT_FALSE(Senders::parse("192.0.2.7\n", "f").value().anyKeys());

    std::string base64 = a.substr(12, 68);
    const std::pair<std::string, std::string> bad[] = {
        {"192.0.2.7 " + rsa, "f:1: invalid key " + quotedText(rsa) + ": key type \"ssh-rsa\" is not taken, only ssh-ed25519"},
        {"# keys\n192.0.2.7 ssh-ed25519 " + base64 + "!", "f:2: invalid key " + quotedText("ssh-ed25519 " + base64 + "!") +
                                                            ": bad base64 " + quotedText(base64 + "!")},
        {"192.0.2.7 ssh-ed25519", "f:1: invalid key \"ssh-ed25519\": no key after ssh-ed25519"},
        {"192.0.2.7 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5", "f:1: invalid key \"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5\": malformed ssh-ed25519 key"},
    };
    for (const auto& [content, failure] : bad) {
        Result<Senders> parsed = Senders::parse(content, "f");
        ASSERT_FALSE(parsed.ok()) << content;
        EXPECT_EQ(parsed.failure(), failure);
    }
}

class ReadSenders : public ::testing::Test {
protected:
    void SetUp() override { unsetenv("UDP_POWERD_SENDERS_FILE"); }
    void TearDown() override { unsetenv("UDP_POWERD_SENDERS_FILE"); }
    test::TempDir dir;
};

TEST_F(ReadSenders, MissingDefaultFileIsTheEmptySet)
{
    Result<Senders> senders = readSenders((dir / "absent").c_str());
    ASSERT_TRUE(senders.ok()) << senders.failure();
    EXPECT_TRUE(senders.value().empty());
    setenv("UDP_POWERD_SENDERS_FILE", "", 1);  // empty: the default file
    EXPECT_TRUE(readSenders((dir / "absent").c_str()).ok());
}

TEST_F(ReadSenders, NamedFileWinsAndMustExist)
{
    test::writeFile(dir / "named", "192.0.2.7\n");
    setenv("UDP_POWERD_SENDERS_FILE", (dir / "named").c_str(), 1);
    Result<Senders> senders = readSenders((dir / "absent").c_str());
    ASSERT_TRUE(senders.ok());
    EXPECT_TRUE(permits(senders.value(), sender("192.0.2.7")));

    setenv("UDP_POWERD_SENDERS_FILE", (dir / "absent").c_str(), 1);
    senders = readSenders((dir / "named").c_str());
    ASSERT_FALSE(senders.ok());
    EXPECT_EQ(senders.failure(), "open " + (dir / "absent") + ": no such file or directory");
}

TEST_F(ReadSenders, UnreadableFiles)
{
    test::writeFile(dir / "bad", "# fine\nnot-an-address\n");
    EXPECT_EQ(readSenders((dir / "bad").c_str()).failure(), dir / "bad" + ":2: invalid IP address \"not-an-address\"");
    test::writeFile(dir / "file", "");
    EXPECT_EQ(readSenders((dir / "file/below").c_str()).failure(), "open " + (dir / "file/below") + ": not a directory");
}

// Only a regular file that nobody but root or the daemon's own user may write is taken. A FIFO
// is refused at once, never waited on.
TEST_F(ReadSenders, RefusedFiles)
{
    test::writeFile(dir / "ok", "192.0.2.7\n", 0600);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    struct Case {
        std::string file;
        mode_t mode;  // set on `file` when not 0
        std::string failure;
    };
    const Case cases[] = {
        {dir / "ok", 0644, ""},
        {dir / "ok", 0604, ""},
        {dir / "ok", 0444, ""},
        {dir / "ok", 0664, dir / "ok" + ": writable by group or others (mode 0664)"},
        {dir / "ok", 0646, dir / "ok" + ": writable by group or others (mode 0646)"},
        {dir / "ok", 02622, dir / "ok" + ": writable by group or others (mode 2622)"},
        {dir / "fifo", 0, dir / "fifo" + ": not a regular file"},
        {dir.path(), 0, dir.path() + ": not a regular file"},
        {"/dev/zero", 0, "/dev/zero: not a regular file"},
    };
    for (const Case& c : cases) {
        if (c.mode != 0) {
            ASSERT_EQ(chmod(c.file.c_str(), c.mode), 0);
        }
        Result<Senders> senders = readSenders(c.file.c_str());
        EXPECT_EQ(senders.ok() ? "" : senders.failure(), c.failure) << c.file;
    }
}

TEST_F(ReadSenders, RefusedOwner)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a file away";
    test::writeFile(dir / "theirs", "192.0.2.7\n");
    ASSERT_EQ(chown((dir / "theirs").c_str(), 4242, 0), 0);
    EXPECT_EQ(readSenders((dir / "theirs").c_str()).failure(),
              dir / "theirs" + ": owned by uid 4242, not root or the daemon's own user");
    // Under a user other than root, as the packaged service runs: its own file, and root's as
    // installed (root:root 0644), are taken.
    test::writeFile(dir / "roots", "192.0.2.7\n", 0644);
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(seteuid(4242), 0);
    Result<Senders> own = readSenders((dir / "theirs").c_str());
    Result<Senders> roots = readSenders((dir / "roots").c_str());
    ASSERT_EQ(seteuid(0), 0);
    EXPECT_TRUE(own.ok()) << own.failure();
    EXPECT_TRUE(roots.ok()) << roots.failure();
}

}  // namespace
