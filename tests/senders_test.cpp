// The permitted senders: the file's format and the check of a sender.
#include "senders.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "errtext.h"
#include "examples.h"
#include "address.h"
#include "signedcommand.h"
#include "support.h"

namespace {

// An address as senderAddress gives a sender's: IPv4 in its mapped form.
in6_addr sender(const char* ip)
{
    // The result is taken without a look at whether the text parsed, so pass literals that are
    // valid addresses; a malformed one belongs in the tests that expect Senders::parse to fail.
    return parseIp(ip).value();
}

// A null entry alone means "not permitted". An entry whose key list is empty still counts as
// permitted here, so this helper does not tell a plain sender from one that must sign.
bool permits(const Senders& senders, const in6_addr& address)
{
    return senders.find(address) != nullptr;
}

// The keys that count for a sender's entry, without their options.
std::vector<sshsig::PublicKey> keysOf(const Senders::Entry* entry)
{
    // The entry is followed without a null check, so the address must be covered by the parsed
    // list. The copy leaves out comment, validity and presence: comparing two results compares the
    // keys and their order and nothing else.
    std::vector<sshsig::PublicKey> keys;
    for (const Senders::Key& key : entry->keys)
        keys.push_back(key.key);
    return keys;
}

// One content holds the layouts that the parser must take: blanks and tabs around an address, a
// comment after it, an indented comment, CRLF with and without a comment, and a last line with no
// line feed. The table then looks up each address, and some near misses, in that single list.
TEST(Senders, ParsesEntriesCommentsAndBlankLines)
{
    // The last argument is the name that failures put before the line number. It is not opened as
    // a file here, so any short text will do.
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
    // No bytes at all, blank lines alone and a comment alone are good content, not failures. The
    // loopback address gets no special treatment: it is refused like any other sender when the
    // list is empty.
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
        {"fe80::1%eth0", "/etc/s:1: invalid IP address \"fe80::1%eth0\""},
        {"[::1]", "/etc/s:1: invalid IP address \"[::1]\""},
        {"localhost", "/etc/s:1: invalid IP address \"localhost\""},
        {"010.0.0.1", "/etc/s:1: invalid IP address \"010.0.0.1\""},
        {"10.1", "/etc/s:1: invalid IP address \"10.1\""},
        {"1.2.3.4 5.6.7.8", "/etc/s:1: invalid key \"5.6.7.8\": key type \"5.6.7.8\" is not taken, only ssh-ed25519 and sk-ssh-ed25519@openssh.com"},
        {"1.2.3.4/24 ssh-ed25519 AAAA", "/etc/s:1: invalid prefix \"1.2.3.4/24\": bits are set past the length"},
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
    // The whole failure text is compared, so a change to the wording, the escaping or the cut at
    // 80 bytes shows up here and must be made in the table too.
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
    // The keys come from the real ssh-keygen. Where it can't be used, the skip leaves the test at
    // once, with the reason that available() wrote to `why`.
    if (!test::SshKeygen::available(&why))
        GTEST_SKIP() << why;
    test::TempDir dir;
    test::SshKeygen keygen(dir);
    // makeKey gives the path of the private key, and the public line lies beside it in ".pub". The
    // line feed is cut off because the cases below put comments, CRLF or more text straight after
    // the key.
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
    EXPECT_EQ(keysOf(keyed), (std::vector<sshsig::PublicKey>{key(a), key(b)}));
    // The key's own comment ends before the "#": the remark about the second admin, and the blanks
    // before it, are no part of "b@test".
    EXPECT_EQ(keyed->keys[1].comment, "b@test");
    EXPECT_EQ(keysOf(senders.value().find(sender("2001:db8::1"))), std::vector<sshsig::PublicKey>{key(b)});
    // The two kinds of answer differ: a plain sender has an entry with no keys, an address that no
    // line names has no entry at all.
    EXPECT_TRUE(senders.value().find(sender("198.51.100.1"))->keys.empty());
    EXPECT_EQ(senders.value().find(sender("192.0.2.8")), nullptr);
    // A plain line adds nothing to a keyed one, before it as after it.
    for (const std::string& content : {"192.0.2.9\n192.0.2.9 " + a + "\n", "192.0.2.9 " + a + "\n192.0.2.9\n",
                                       "::ffff:192.0.2.9\n192.0.2.9 " + a + "\n::ffff:192.0.2.9\n"}) {
        // The three contents put the plain line before the keyed one, after it, and on both sides
        // in mapped form. All must give the key a alone, so the result can't hang on which line
        // the parser meets first.
        Result<Senders> parsed = Senders::parse(content, "f");
        ASSERT_TRUE(parsed.ok()) << parsed.failure();
        EXPECT_EQ(keysOf(parsed.value().find(sender("192.0.2.9"))), std::vector<sshsig::PublicKey>{key(a)}) << content;
    }
    // One keyed line anywhere is enough for anyKeys, though this list also has the plain sender
    // 198.51.100.1. A list of plain lines alone gives false.
    EXPECT_TRUE(senders.value().anyKeys());
    EXPECT_FALSE(Senders::parse("192.0.2.7\n", "f").value().anyKeys());

    // "ssh-ed25519 " takes the first 12 characters. The key after it is 51 bytes (4 + 11 for the
    // type name, 4 + 32 for the point), which base64 writes as 51 / 3 * 4 = 68 characters, with no
    // padding.
    std::string base64 = a.substr(12, 68);
    const std::pair<std::string, std::string> bad[] = {
        {"192.0.2.7 " + rsa, "f:1: invalid key " + quotedText(rsa) + ": key type \"ssh-rsa\" is not taken, only ssh-ed25519 and sk-ssh-ed25519@openssh.com"},
        {"# keys\n192.0.2.7 ssh-ed25519 " + base64 + "!", "f:2: invalid key " + quotedText("ssh-ed25519 " + base64 + "!") +
                                                            ": bad base64 " + quotedText(base64 + "!")},
        {"192.0.2.7 ssh-ed25519", "f:1: invalid key \"ssh-ed25519\": no key after ssh-ed25519"},
        {"192.0.2.7 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5", "f:1: invalid key \"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5\": malformed ssh-ed25519 key"},
    };
    // A bad key fails the whole parse. The address before it is valid, yet it must not be left in
    // the list as a plain sender, which would permit it unsigned.
    for (const auto& [content, failure] : bad) {
        Result<Senders> parsed = Senders::parse(content, "f");
        ASSERT_FALSE(parsed.ok()) << content;
        EXPECT_EQ(parsed.failure(), failure);
    }
}

// A list read again after a good one: a line the same after its pattern takes its key from the
// list before; a line whose options, key or comment changed is read afresh, and a bad line still
// fails, whatever the list before held.
TEST(Senders, ReadAgainAfterAGoodList)
{
    std::string why;
    if (!test::SshKeygen::available(&why))
        GTEST_SKIP() << why;
    test::TempDir dir;
    test::SshKeygen keygen(dir);
    auto publicLine = [&](const std::string& name) {
        std::string line = test::readFile(keygen.makeKey(name) + ".pub");
        return line.substr(0, line.find('\n'));
    };
    std::string a = publicLine("a"), b = publicLine("b");
    // The key a stands on both lines, with options and a further comment on the second alone. A
    // reuse that matched by key and not by the full text after the pattern would mix up the two
    // lines' validity or comment.
    Result<Senders> before = Senders::parse("192.0.2.7 " + a + "\n192.0.2.8 valid-before=\"29990101Z\" " + a + " one\n", "f");
    ASSERT_TRUE(before.ok()) << before.failure();
    // What the second line must yield after the list is read again. No value in validBefore means
    // that the line sets no end, which must also hold when the list before had one for the same
    // address.
    struct Case {
        std::string line;  // for 192.0.2.8, after 192.0.2.7's line as before
        std::optional<int64_t> validBefore;
        std::string comment;
        sshsig::PublicKey key;
    };
    const sshsig::PublicKey keyA = sshsig::parsePublicKey(a).value(), keyB = sshsig::parsePublicKey(b).value();
    // The first case repeats the old line exactly. Each of the others changes one thing: the date,
    // the comment, the options (dropped) or the key. 29990101Z is 32472144000 and 20200101Z is
    // 1577836800, both at midnight UTC.
    const Case cases[] = {
        {"valid-before=\"29990101Z\" " + a + " one", 32472144000, "a@test one", keyA},
        {"valid-before=\"20200101Z\" " + a + " one", 1577836800, "a@test one", keyA},
        {"valid-before=\"29990101Z\" " + a + " two", 32472144000, "a@test two", keyA},
        {a + " one", std::nullopt, "a@test one", keyA},
        {"valid-before=\"29990101Z\" " + b + " one", 32472144000, "b@test one", keyB},
    };
    for (const Case& c : cases) {
        // The last argument is the list read before, from which unchanged lines may take their
        // keys. The first line is always the same as in that list, so reused and newly read lines
        // meet in one parse.
        Result<Senders> after = Senders::parse("192.0.2.7 " + a + "\n192.0.2.8 " + c.line + "\n", "f", nullptr, &before.value());
        ASSERT_TRUE(after.ok()) << after.failure();
        const Senders::Entry* entry = after.value().find(sender("192.0.2.8"));
        ASSERT_NE(entry, nullptr);
        // This must stop the test when it fails, since the checks after it index keys[0]. One key
        // also shows that the old entry's key was not added to the new one.
        ASSERT_EQ(entry->keys.size(), 1u) << c.line;
        EXPECT_EQ(entry->keys[0].validBefore, c.validBefore) << c.line;
        EXPECT_EQ(entry->keys[0].comment, c.comment) << c.line;
        EXPECT_TRUE(entry->keys[0].key == c.key) << c.line;
    }
    // A character of the key changed: base64 of another point, or of none.
    std::string bad = a;
    // Offset 40 is character 28 of the base64, which starts at 12. It encodes bits of byte 21,
    // past the 19 bytes of lengths and type name, so the change lands in the point itself.
    // Swapping with 'A' or 'B' makes sure that the character really differs, whatever key was
    // generated.
    bad[40] = bad[40] == 'A' ? 'B' : 'A';
    Result<Senders> after = Senders::parse("192.0.2.7 " + a + "\n192.0.2.8 " + bad + "\n", "f", nullptr, &before.value());
    // Whether the changed text still names a valid point depends on the random key, so no fixed
    // outcome can be expected. The same content parsed without a list before it is the measure.
    Result<Senders> fresh = Senders::parse("192.0.2.7 " + a + "\n192.0.2.8 " + bad + "\n", "f");
    EXPECT_EQ(after.ok(), fresh.ok());
    if (!fresh.ok()) {
        EXPECT_EQ(after.failure(), fresh.failure());
    }
}

// Patterns: addresses, prefixes, lists and "*". Every line that covers a sender counts, and once
// one of them has a key, only signed commands count from it.
TEST(Senders, Patterns)
{
    std::string why;
    if (!test::SshKeygen::available(&why))
        GTEST_SKIP() << why;
    test::TempDir dir;
    test::SshKeygen keygen(dir);
    // The table writes keys into file contents through `lines`; lookup() goes the other way, from
    // a parsed key back to its letter, through `letters`. Both are filled from the same generated
    // keys.
    std::map<std::string, std::string> lines;  // a key's letter: its public key line
    std::vector<std::pair<sshsig::PublicKey, std::string>> letters;
    for (std::string letter : {"A", "B", "C"}) {
        std::string line = test::readFile(keygen.makeKey(letter) + ".pub");
        lines[letter] = line.substr(0, line.find('\n'));
        letters.emplace_back(sshsig::parsePublicKey(lines[letter]).value(), letter);
    }
    // What a sender gets: "-" (not permitted), "plain", or the letters of its keys in file order.
    auto lookup = [&](const Senders& senders, const char* ip) {
        // Null has to be dealt with before the keys are looked at, as the entry is followed next.
        // It gives "-", which keeps it apart from an entry without keys, "plain".
        const Senders::Entry* entry = senders.find(sender(ip));
        if (entry == nullptr)
            return std::string("-");
        // The outer loop runs over the entry's keys, so the letters come out in the entry's order
        // and not in the order A, B, C. A key listed twice would show twice, as "A A", which is
        // how the expected "A" also proves that duplicates are dropped.
        std::string out;
        for (const Senders::Key& key : entry->keys)
            for (const auto& [listed, letter] : letters)
                if (listed == key.key)
                    out += (out.empty() ? "" : " ") + letter;
        return out.empty() ? std::string("plain") : out;
    };
    struct File {
        std::string content;
        std::vector<std::pair<const char*, std::string>> senders;
    };
    const File files[] = {
        {"192.0.2.7\n"
         "198.51.100.0/24\n"
         "2001:db8::/32,203.0.113.5   # a list\n"
         "10.1.0.0/16 " + lines["A"] + "\n"
         "10.1.2.3\n"
         "10.1.2.0/24 " + lines["B"] + "\n"
         "::ffff:10.9.0.0/112 " + lines["C"] + "\n"  // 10.9.0.0/16, written as IPv6
         "fe80::/10\n"
         "0.0.0.0/1\n",
         {{"192.0.2.7", "plain"},         {"192.0.2.8", "-"},
          {"198.51.100.0", "plain"},      {"198.51.100.255", "plain"},
          {"203.0.113.5", "plain"},       {"203.0.113.6", "-"},
          {"100.64.0.1", "plain"},        {"127.255.255.255", "plain"},  // 0.0.0.0/1
          {"10.2.0.0", "plain"},          {"128.0.0.0", "-"},
          {"2001:db8:1::9", "plain"},     {"2001:db9::", "-"},
          {"10.1.9.9", "A"},              {"10.1.2.3", "A B"},  // its plain line adds nothing
          {"10.1.2.200", "A B"},          {"10.9.255.1", "C"},
          {"fe80::1", "plain"},           {"fec0::1", "-"},
          {"::198.51.100.1", "-"},        {"::10.1.2.3", "-"}}},  // IPv4-compatible: IPv6 senders
        {"* " + lines["A"] + "\n"
         "192.0.2.7\n"
         "198.51.100.0/24," + "2001:db8::1 " + lines["B"] + "\n"
         "192.0.2.0/24 " + lines["A"] + "  # the same key again\n",
         {{"203.0.113.1", "A"},           {"192.0.2.7", "A"},
          {"198.51.100.9", "A B"},        {"2001:db8::1", "A B"},
          {"2001:db8::2", "A"},           {"::", "A"}}},
        {"203.0.113.5\n", {{"203.0.113.5", "plain"}, {"203.0.113.4", "-"}}},
        // Halves of IPv4 and quarters of 2000::/3: one of each plain, the other keyed.
        {"0.0.0.0/1\n128.0.0.0/1 " + lines["A"] + "\n2000::/4\n3000::/4 " + lines["B"] + "\n",
         {{"1.2.3.4", "plain"}, {"128.0.0.1", "A"}, {"2001::1", "plain"}, {"3001::1", "B"}}},
        // All of IPv4 but 184.0.0.0/5, and all of 2000::/3 but 3fc0::/10.
        {"0.0.0.0/1\n192.0.0.0/2\n128.0.0.0/3\n160.0.0.0/4,176.0.0.0/5\n2000::/4\n3000::/5\n3800::/6\n"
         "3c00::/7\n3e00::/8\n3f00::/9\n3f80::/10\n",
         {{"183.255.255.255", "plain"}, {"184.0.0.1", "-"}, {"192.0.0.0", "plain"}, {"3fc0::", "-"}, {"3f80::1", "plain"}}},
    };
    for (const File& file : files) {
        // Each file is parsed once and then asked about its senders, so the expected values in one
        // file never depend on another's lines.
        Result<Senders> senders = Senders::parse(file.content, "f");
        ASSERT_TRUE(senders.ok()) << senders.failure();
        for (const auto& [ip, expected] : file.senders)
            EXPECT_EQ(lookup(senders.value(), ip), expected) << ip << " in\n" << file.content;
    }

    const std::pair<std::string, std::string> bad[] = {
        {"10.0.0.0/33", "f:1: invalid prefix \"10.0.0.0/33\": the length is not 0 to 32"},
        {"2001:db8::/129", "f:1: invalid prefix \"2001:db8::/129\": the length is not 0 to 128"},
        {"10.0.0.0/08", "f:1: invalid prefix \"10.0.0.0/08\": the length is not 0 to 32"},
        {"10.0.0.0/", "f:1: invalid prefix \"10.0.0.0/\": the length is not 0 to 32"},
        {"10.0.0.0/+8", "f:1: invalid prefix \"10.0.0.0/+8\": the length is not 0 to 32"},
        {"10.0.0.7/24", "f:1: invalid prefix \"10.0.0.7/24\": bits are set past the length"},
        {"2001:db8::1/64", "f:1: invalid prefix \"2001:db8::1/64\": bits are set past the length"},
        {"10.0.0.300/8", "f:1: invalid prefix \"10.0.0.300/8\": no IP address before the slash"},
        {"fe80::%eth0/64", "f:1: invalid prefix \"fe80::%eth0/64\": no IP address before the slash"},
        {"192.0.2.7,,192.0.2.8", "f:1: invalid IP address \"\""},
        {"192.0.2.7,", "f:1: invalid IP address \"\""},
        {"192.0.2.7, 192.0.2.8", "f:1: invalid IP address \"\""},  // no blank inside a list
        {"192.0.2.*", "f:1: invalid IP address \"192.0.2.*\""},
        {"!192.0.2.7", "f:1: invalid IP address \"!192.0.2.7\""},
        {"192.0.2.7\n*", "f:2: \"*\" without a key would permit every sender, unsigned"},
        {"* # everyone", "f:1: \"*\" without a key would permit every sender, unsigned"},
        {"::/0", "f:1: \"::/0\" without a key would permit every sender, unsigned"},
        {"0.0.0.0/0", "f:1: \"0.0.0.0/0\" without a key would permit every IPv4 sender, unsigned"},
        {"192.0.2.7,0.0.0.0/0", "f:1: \"0.0.0.0/0\" without a key would permit every IPv4 sender, unsigned"},
        {"::ffff:0.0.0.0/96", "f:1: \"::ffff:0.0.0.0/96\" without a key would permit every IPv4 sender, unsigned"},
        {"::/64", "f:1: \"::/64\" without a key would permit every IPv4 sender, unsigned"},
        // The union of the plain patterns is judged, one comma pattern or spread over lines.
        {"0.0.0.0/1,128.0.0.0/1", "f:1: \"0.0.0.0/1\", \"128.0.0.0/1\" without a key would permit every IPv4 sender, unsigned"},
        {"128.0.0.0/1\n# the other half:\n0.0.0.0/1",
         "f:1,3: \"128.0.0.0/1\", \"0.0.0.0/1\" without a key would permit every IPv4 sender, unsigned"},
        {"0.0.0.0/1\n192.0.0.0/2\n128.0.0.0/3\n10.0.0.1\n160.0.0.0/4,176.0.0.0/5\n184.0.0.0/5",
         "f:1,2,3,5,6: \"0.0.0.0/1\", \"192.0.0.0/2\", \"128.0.0.0/3\", \"160.0.0.0/4\", \"176.0.0.0/5\", \"184.0.0.0/5\" "
         "without a key would permit every IPv4 sender, unsigned"},
        {"0.0.0.0/1\n128.0.0.0/1 " + lines["A"] + "\n::ffff:128.0.0.0/97",  // the mapped form is IPv4
         "f:1,3: \"0.0.0.0/1\", \"::ffff:128.0.0.0/97\" without a key would permit every IPv4 sender, unsigned"},
        {"::/1\n8000::/1", "f:1,2: \"::/1\", \"8000::/1\" without a key would permit every sender, unsigned"},
        {"2000::/3", "f:1: \"2000::/3\" without a key would permit every global IPv6 sender (2000::/3), unsigned"},
        {"2001:db8::1\n3000::/4\n2000::/4", "f:2,3: \"3000::/4\", \"2000::/4\" without a key would permit every global IPv6 "
                                              "sender (2000::/3), unsigned"},
        {"0.0.0.0/3,32.0.0.0/3,64.0.0.0/3,96.0.0.0/3,128.0.0.0/3,160.0.0.0/3,192.0.0.0/3,224.0.0.0/4,240.0.0.0/4",
         "f:1: \"0.0.0.0/3\", \"32.0.0.0/3\", \"64.0.0.0/3\", \"96.0.0.0/3\", \"128.0.0.0/3\", \"160.0.0.0/3\", "
         "\"192.0.0.0/3\", \"224.0.0.0/4\" and 1 more without a key would permit every IPv4 sender, unsigned"},
    };
    for (const auto& [content, failure] : bad) {
        // The refusals of a too wide plain list come from parse itself, not from a later lookup,
        // so such a file never becomes a list that could answer for a sender.
        Result<Senders> parsed = Senders::parse(content, "f");
        ASSERT_FALSE(parsed.ok()) << content;
        EXPECT_EQ(parsed.failure(), failure);
    }
}

// The options of an allowed_signers line, judged beside `ssh-keygen -Y verify` on the same file:
// they agree but where this program is stricter on purpose (no-touch-required is its own).
TEST(Senders, OptionsAgreeWithSshKeygen)
{
    std::string why;
    if (!test::SshKeygen::available(&why))
        GTEST_SKIP() << why;
    // initialize() gives nullopt on success and a failure otherwise. It runs before the signatures
    // below are checked, and a failure ends the test here instead of showing up as a wrong verdict
    // in every case.
    ASSERT_TRUE(sshsig::initialize() == std::nullopt);
    test::TempDir dir;
    test::SshKeygen keygen(dir);
    std::string a = keygen.makeKey("a");
    std::string publicLine = test::readFile(a + ".pub");
    publicLine = publicLine.substr(0, publicLine.find('\n'));
    // The reason names the key by its fingerprint, which is taken from ssh-keygen, so the cases
    // also compare this program's fingerprint with that of the tool.
    std::string expired = "bad signature: key " + keygen.fingerprint(a) + " has expired";
    std::string early = "bad signature: key " + keygen.fingerprint(a) + " is not yet valid";
    std::string elsewhere = "bad signature: key " + keygen.fingerprint(a) + " is not permitted for the namespace udp-powerd";
    struct Case {
        std::string options;
        std::string verdict;  // this program's
        bool sshKeygen;       // whether ssh-keygen -Y verify takes the signature
    };
    // A negated pattern wins over a match: "*,!udp-powerd" refuses although "*" matches. "?"
    // stands for exactly one character, so "udp-powerd?" wants one more than there is, and
    // "udp-*r" fails because the name ends in d. The last case is the one where the two columns
    // differ. The dates lie in 2020 and 2999, far from the present, because ssh-keygen judges by
    // its own clock here.
    const Case cases[] = {
        {"", "act: stop", true},
        {"namespaces=\"udp-powerd\"", "act: stop", true},
        {"namespaces=\"git\"", elsewhere, false},
        {"namespaces=\"git,udp-*\"", "act: stop", true},
        {"namespaces=\"*,!udp-powerd\"", elsewhere, false},
        {"namespaces=\"udp-powerd?\"", elsewhere, false},
        {"namespaces=\"u?p-*d,file\"", "act: stop", true},
        {"namespaces=\"**p*\"", "act: stop", true},
        {"namespaces=\"udp-*r\"", elsewhere, false},
        {"valid-before=\"20200101Z\"", expired, false},
        {"valid-after=\"20200101Z\"", "act: stop", true},
        {"valid-after=\"29991231235959Z\"", early, false},
        {"valid-after=\"20200101Z\",valid-before=\"299912310000Z\"", "act: stop", true},
        // The zone letter in lower case, as ssh-keygen takes it.
        {"valid-before=\"20200101z\"", expired, false},
        {"valid-after=\"20200101z\"", "act: stop", true},
        {"valid-after=\"29991231235959z\"", early, false},
        {"valid-after=\"202001010000z\",valid-before=\"29991231z\"", "act: stop", true},
        {"Valid-Before=\"20200101Z\"", expired, false},
        {"namespaces=\"udp-powerd\",valid-before=\"202001011200Z\"", expired, false},
        {"namespaces=\"udp-powerd\",valid-after=\"29990101Z\"", early, false},
        // The touch is waived for security keys alone; OpenSSH takes the option only in
        // authorized_keys, and refuses the line.
        {"no-touch-required", "act: stop", false},
    };
    // The time is read once and used for the signed line and for the check, so a slow run can't
    // make the command look old to this program.
    const int64_t now = std::time(nullptr);
    // The signed text holds the command, its time in seconds and the sender's address. It is
    // signed once: the cases change the allowed signers file and nothing that the signature
    // covers.
    const std::string line = "stop " + std::to_string(now) + " 192.0.2.7";
    const std::string signature = keygen.sign(a, line);
    test::writeFile(dir / "line", line);
    test::writeFile(dir / "line.sig", signature);
    const std::string file = dir / "allowed_signers";
    // Whether ssh-keygen takes the signature from 192.0.2.7 with `content` as the allowed signers.
    auto sshKeygenTakes = [&](const std::string& content) {
        test::writeFile(file, content);
        // The address given with -I is matched against the file's pattern and the name given with
        // -n against its namespaces option. The signed text goes in on standard input, and the
        // output is thrown away, since the result of the command is the whole answer.
        return test::shell("ssh-keygen -Y verify -f '" + file + "' -I 192.0.2.7 -n udp-powerd -s '" + (dir / "line.sig") +
                           "' <'" + (dir / "line") + "' >/dev/null 2>&1");
    };
    for (const Case& c : cases) {
        // The blank after the options is added only when there are some, so the first case is an
        // ordinary line with one blank between address and key.
        std::string content = "192.0.2.7 " + c.options + (c.options.empty() ? "" : " ") + publicLine + "\n";
        EXPECT_EQ(sshKeygenTakes(content), c.sshKeygen) << c.options;
        Result<Senders> senders = Senders::parse(content, "f");
        ASSERT_TRUE(senders.ok()) << senders.failure();
        const Senders::Entry* entry = senders.value().find(sender("192.0.2.7"));
        ASSERT_NE(entry, nullptr);
        // Every case gets checks of its own, because all of them present the very same payload. No
        // state from an earlier case can then decide a later one.
        SignedCommands checks(now - 100);
        std::string payload = test::signedPayload(line, signature);
        Verdict verdict = checks.check(payload, entry->keys, sender("192.0.2.7"), now);
        // Accepted and refused verdicts are turned into one string, in the form of the table's
        // column, so a mismatch shows the reason or the word and not just a wrong flag.
        std::string shown = verdict.refusal ? "bad signature: " + verdict.reason : "act: " + std::string(verdict.word);
        // The kind of refusal is compared as well as its text: a refusal of another kind becomes
        // "other refusal", which no case expects. The optional is read only after the first half
        // of the condition has found it set.
        EXPECT_EQ(verdict.refusal && *verdict.refusal != Refusal::kBadSignature ? "other refusal" : shown, c.verdict)
            << c.options;
        // The signer is looked at for accepted commands alone. Its comment shows that the options
        // before the key did not shift what is read after it.
        if (!verdict.refusal) {
            EXPECT_EQ(verdict.signer->comment, "a@test");
        }
    }

    // Patterns: ssh-keygen reads them as text with wildcards, this program as addresses. They
    // agree on "*" and lists; a prefix is this program's alone.
    const std::pair<std::string, bool> patterns[] = {
        {"*", true}, {"192.0.2.8,192.0.2.7", true}, {"192.0.2.0/24", false}, {"192.0.2.8", false}};
    for (const auto& [pattern, sshKeygen] : patterns) {
        std::string content = pattern + " " + publicLine + "\n";
        EXPECT_EQ(sshKeygenTakes(content), sshKeygen) << pattern;
        const Senders::Entry* entry = Senders::parse(content, "f").value().find(sender("192.0.2.7"));
        EXPECT_EQ(entry != nullptr, pattern != "192.0.2.8") << pattern;
    }

    // The failure quotes the options as written, with inner quotes escaped. An open quote runs on
    // into the key, so there the quoted text is cut at 80 bytes: namespaces="udp-powerd and its
    // blank are 23, which leaves 57 of the key line. A comma at the end leaves an option with an
    // empty name, and a month 13 or an hour 24 is refused as a bad form, not rolled over.
    const std::pair<std::string, std::string> bad[] = {
        {"cert-authority", "invalid options \"cert-authority\": unknown option \"cert-authority\""},
        {"restrict,namespaces=\"udp-powerd\"", "invalid options \"restrict,namespaces=\\\"udp-powerd\\\"\": unknown option \"restrict\""},
        {"foo=\"bar\"", "invalid options \"foo=\\\"bar\\\"\": unknown option \"foo\""},
        {"valid-before=20200101Z", "invalid options \"valid-before=20200101Z\": the value of \"valid-before\" is not in double quotes"},
        {"valid-before=\"2020\"", "invalid options \"valid-before=\\\"2020\\\"\": the time \"2020\" of \"valid-before\" is not "
                                  "YYYYMMDD[HHMM[SS]]Z"},
        {"valid-before=\"20200101\"", "invalid options \"valid-before=\\\"20200101\\\"\": the time \"20200101\" of \"valid-before\" "
                                      "is not YYYYMMDD[HHMM[SS]]Z"},
        {"valid-after=\"20201301Z\"", "invalid options \"valid-after=\\\"20201301Z\\\"\": the time \"20201301Z\" of \"valid-after\" "
                                      "is not YYYYMMDD[HHMM[SS]]Z"},
        {"valid-after=\"202001012400Z\"", "invalid options \"valid-after=\\\"202001012400Z\\\"\": the time \"202001012400Z\" of "
                                          "\"valid-after\" is not YYYYMMDD[HHMM[SS]]Z"},
        {"no-touch-required=\"yes\"", "invalid options \"no-touch-required=\\\"yes\\\"\": option \"no-touch-required\" takes no value"},
        {"namespaces", "invalid options \"namespaces\": option \"namespaces\" needs a value"},
        {"valid-after=\"20200101Z\",valid-after=\"20200102Z\"",
         "invalid options \"valid-after=\\\"20200101Z\\\",valid-after=\\\"20200102Z\\\"\": option \"valid-after\" given twice"},
        {"namespaces=\"udp-powerd", "invalid options \"namespaces=\\\"udp-powerd " + publicLine.substr(0, 57) + "\"...: a double quote is left open"},
        {"no-touch-required,", "invalid options \"no-touch-required,\": unknown option \"\""},
    };
    for (const auto& [options, failure] : bad) {
        // The address and the key are good in every case, so the options are the one possible
        // cause of the failure.
        Result<Senders> parsed = Senders::parse("192.0.2.7 " + options + " " + publicLine + "\n", "f");
        ASSERT_FALSE(parsed.ok()) << options;
        EXPECT_EQ(parsed.failure(), "f:1: " + failure);
    }
    // Options need a key to apply to. Without one the line fails, and does not fall back to a
    // plain line that would permit the address unsigned.
    EXPECT_EQ(Senders::parse("192.0.2.7 no-touch-required\n", "f").failure(),
              "f:1: invalid options \"no-touch-required\": no key after them");
    EXPECT_EQ(Senders::parse("192.0.2.7 namespaces=\"udp-powerd\"\n", "f").failure(),
              "f:1: invalid options \"namespaces=\\\"udp-powerd\\\"\": no key after them");
}

// A key at the very second that its valid-after or valid-before names is good, and a second
// outside it is not, as `ssh-keygen -Y verify -Overify-time` judges it at the same second.
TEST(Senders, ValidityEdgesAgreeWithSshKeygen)
{
    std::string why;
    if (!test::SshKeygen::available(&why))
        GTEST_SKIP() << why;
    ASSERT_TRUE(sshsig::initialize() == std::nullopt);
    test::TempDir dir;
    test::SshKeygen keygen(dir);
    std::string a = keygen.makeKey("a");
    std::string publicLine = test::readFile(a + ".pub");
    publicLine = publicLine.substr(0, publicLine.find('\n'));
    const std::string act = "act: stop";
    const std::string expired = "bad signature: key " + keygen.fingerprint(a) + " has expired";
    const std::string early = "bad signature: key " + keygen.fingerprint(a) + " is not yet valid";
    // The two moments are 8 hours, 28800 seconds, apart. Fixed times work here because both
    // programs are told the time to judge at; the clock of the machine plays no part.
    const int64_t edge = 1800000000;     // 2027-01-15 08:00:00 UTC
    const int64_t midnight = 1799971200;  // 2027-01-15 00:00:00 UTC, which a date alone names
    struct Case {
        std::string options;
        int64_t at;
        std::string verdict;
    };
    // Both bounds belong to the valid span: valid-before still holds at `edge` and fails at edge +
    // 1, valid-after fails at edge - 1 and holds at `edge`. Bounds one second apart therefore
    // leave two good seconds, edge and edge + 1, and the key has expired at edge + 2. Left out
    // seconds or hours count as zero.
    const Case cases[] = {
        {"valid-before=\"20270115080000Z\"", edge - 1, act},
        {"valid-before=\"20270115080000Z\"", edge, act},
        {"valid-before=\"20270115080000Z\"", edge + 1, expired},
        {"valid-before=\"202701150800Z\"", edge, act},
        {"valid-before=\"202701150800Z\"", edge + 1, expired},
        {"valid-before=\"20270115Z\"", midnight, act},
        {"valid-before=\"20270115Z\"", midnight + 1, expired},
        {"valid-after=\"20270115080000Z\"", edge - 1, early},
        {"valid-after=\"20270115080000Z\"", edge, act},
        {"valid-after=\"20270115Z\"", midnight - 1, early},
        {"valid-after=\"20270115Z\"", midnight, act},
        {"valid-after=\"20270115080000Z\",valid-before=\"20270115080001Z\"", edge, act},
        {"valid-after=\"20270115080000Z\",valid-before=\"20270115080001Z\"", edge + 1, act},
        {"valid-after=\"20270115080000Z\",valid-before=\"20270115080001Z\"", edge + 2, expired},
    };
    const std::string file = dir / "allowed_signers";
    // Whether ssh-keygen takes "stop AT 192.0.2.7", signed by A, from 192.0.2.7 at AT with
    // `content` as the allowed signers; gives the payload.
    auto sshKeygenTakes = [&](const std::string& content, int64_t at, std::string* payload) {
        // The time is part of the signed text, so each moment needs a signature of its own;
        // reusing one would fail for its age and not for the key's validity.
        const std::string line = "stop " + std::to_string(at) + " 192.0.2.7";
        const std::string signature = keygen.sign(a, line);
        *payload = test::signedPayload(line, signature);
        test::writeFile(file, content);
        test::writeFile(dir / "line", line);
        test::writeFile(dir / "line.sig", signature);
        std::time_t time = at;
        // The time is broken down in UTC because the stamp ends in a literal Z. For `edge` it
        // reads 20270115080000Z: 15 characters and the ending NUL, well within the 32 bytes.
        std::tm utc{};
        gmtime_r(&time, &utc);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%SZ", &utc);
        return test::shell("ssh-keygen -Y verify -f '" + file + "' -I 192.0.2.7 -n udp-powerd -Overify-time=" + stamp +
                           " -s '" + (dir / "line.sig") + "' <'" + (dir / "line") + "' >/dev/null 2>&1");
    };
    for (const Case& c : cases) {
        // The options and the moment are added to any failure in this round, which matters because
        // several cases share their options and differ by one second.
        SCOPED_TRACE(c.options + " at " + std::to_string(c.at));
        const std::string content = "192.0.2.7 " + c.options + " " + publicLine + "\n";
        std::string payload;
        // This call also fills `payload`, so it has to come before the check below, which then
        // judges the same line and signature as ssh-keygen did.
        EXPECT_EQ(sshKeygenTakes(content, c.at, &payload), c.verdict == act);
        Result<Senders> senders = Senders::parse(content, "f");
        ASSERT_TRUE(senders.ok()) << senders.failure();
        // The checks are built and asked with times taken from the case, so the command's age is
        // zero in each and the validity bounds are left to decide.
        SignedCommands checks(c.at - 100);
        Verdict verdict = checks.check(payload, senders.value().find(sender("192.0.2.7"))->keys, sender("192.0.2.7"), c.at);
        EXPECT_EQ(verdict.refusal ? "bad signature: " + verdict.reason : "act: " + std::string(verdict.word), c.verdict);
    }
    // Bounds with no time between them: ssh-keygen refuses the line, even at their second, and
    // so does this program.
    for (const std::string options : {"valid-after=\"20270115080000Z\",valid-before=\"20270115080000Z\"",
                                      "valid-after=\"20270115080001Z\",valid-before=\"20270115080000Z\""}) {
        SCOPED_TRACE(options);
        const std::string content = "192.0.2.7 " + options + " " + publicLine + "\n";
        std::string payload;
        // The payload is filled but not used: this program refuses the line at parse time, so
        // there are no keys to check a signature against.
        EXPECT_FALSE(sshKeygenTakes(content, edge, &payload));
        Result<Senders> parsed = Senders::parse(content, "f");
        ASSERT_FALSE(parsed.ok());
        EXPECT_EQ(parsed.failure(),
                  "f:1: invalid options " + quotedText(options) + ": \"valid-before\" is not after \"valid-after\"");
    }
}

// A security key's line: its comment kept, and the touch required unless the line waives it.
TEST(Senders, SecurityKeyLines)
{
    // The key is made in software, so this test needs no ssh-keygen and has no skip.
    test::SoftwareSecurityKey sk;
    // The same key stands on two lines for two addresses, and one of them waives the touch. The
    // waiver must stay with its line and not spread through the shared key.
    Result<Senders> senders = Senders::parse("192.0.2.7 " + sk.publicLine("fido@test") + "\n" +
                                             "192.0.2.8 namespaces=\"udp-powerd\",no-touch-required " +
                                             sk.publicLine("fido@test") + "\n",
                                             "f");
    ASSERT_TRUE(senders.ok()) << senders.failure();
    const Senders::Entry* touched = senders.value().find(sender("192.0.2.7"));
    const Senders::Entry* waived = senders.value().find(sender("192.0.2.8"));
    ASSERT_EQ(touched->keys.size(), 1u);
    ASSERT_EQ(waived->keys.size(), 1u);
    EXPECT_EQ(touched->keys[0].key.type, sshsig::PublicKey::Type::kSecurityKey);
    EXPECT_EQ(touched->keys[0].comment, "fido@test");
    // A line that says nothing about touch requires it. The waiver has to be written out, and here
    // it works next to another option in the same list.
    EXPECT_EQ(touched->keys[0].presence, sshsig::Presence::kRequired);
    EXPECT_EQ(waived->keys[0].presence, sshsig::Presence::kNotRequired);
    EXPECT_EQ(waived->keys[0].key, touched->keys[0].key);
}

// The senders file as shipped permits nobody; its examples, uncommented, and udp-powerd(8)'s, with
// whole keys in place of the shortened ones, parse and mean what their comments say.
TEST(Senders, ShippedFileAndTheExamples)
{
    // The path comes from a macro that the build has to define. This part stands before the check
    // for ssh-keygen, so that the shipped file is tested even where the rest is skipped.
    std::string shipped = test::readFile(UDP_POWERD_SHIPPED_SENDERS);
    Result<Senders> asShipped = Senders::parse(shipped, "permitted-senders");
    ASSERT_TRUE(asShipped.ok()) << asShipped.failure();
    EXPECT_TRUE(asShipped.value().empty());

    std::string why;
    if (!test::SshKeygen::available(&why))
        GTEST_SKIP() << why;
    test::TempDir dir;
    test::SshKeygen keygen(dir);
    std::string key = test::readFile(keygen.makeKey("k") + ".pub");
    // The cut is at the second blank, which leaves the type and the base64. The examples carry
    // comments of their own, and the test looks for those further down.
    key = key.substr(0, key.find(' ', key.find(' ') + 1));  // without its comment
    test::SoftwareSecurityKey sk;
    std::string skKey = sk.publicLine("x");
    // The comment "x" has no blank in it, so cutting at the last blank removes the comment and
    // nothing else.
    skKey.resize(skKey.rfind(' '));

    std::vector<std::string> uncommented, documented;
    std::istringstream shippedLines(shipped);
    // A "#" with text straight after it marks an entry that is switched off, while "# " and "##"
    // begin prose. The length is tested first, so a bare "#" is never read past its end. New prose
    // in the shipped file must keep the blank after "#", or it will be parsed here as an entry.
    for (std::string line; std::getline(shippedLines, line);)
        if (line.size() >= 2 && line[0] == '#' && line[1] != ' ' && line[1] != '#')
            uncommented.push_back(line.substr(1));
    std::string pageExample = test::manPageExample(UDP_POWERD_PAGE, "Any other option is an error.");
    // Makes sure that the right block was found in the page: if the sentence or the example's
    // first comment is reworded there, the test stops with a plain message and not with a parse
    // failure.
    ASSERT_NE(pageExample.find("# a pattern per line"), std::string::npos) << "no senders example in udp-powerd.8";
    std::istringstream block(pageExample);
    for (std::string line; std::getline(block, line);)
        documented.push_back(line);

    // Both examples go through the same checks, so the shipped file and the manual page must cover
    // the same addresses and use the same comments. A change to one has to be made in the other as
    // well.
    for (const std::vector<std::string>* example : {&uncommented, &documented}) {
        std::string content = test::withWholeKeys(*example, key, skKey);
        Result<Senders> senders = Senders::parse(content, "example");
        ASSERT_TRUE(senders.ok()) << senders.failure() << "\n" << content;
        // The "*" line with a key: every sender takes signed commands only, the hardware key's
        // prefix with both keys.
        for (const char* ip : {"192.0.2.7", "2001:db8::10", "198.51.100.9", "192.0.2.11", "203.0.113.1"}) {
            const Senders::Entry* entry = senders.value().find(sender(ip));
            ASSERT_NE(entry, nullptr) << ip;
            EXPECT_FALSE(entry->keys.empty()) << ip;
        }
        const Senders::Entry* desk = senders.value().find(sender("192.0.2.200"));
        ASSERT_EQ(desk->keys.size(), 2u) << content;
        EXPECT_EQ(desk->keys[1].key.type, sshsig::PublicKey::Type::kSecurityKey);
        EXPECT_EQ(desk->keys[1].comment, "fido@desk");
        EXPECT_EQ(desk->keys[0].comment, "laptop@dhcp");
        EXPECT_EQ(desk->keys[0].validBefore, 1798761600);  // 2027-01-01 00:00:00 UTC
    }
}

// readSenders looks at the environment, so the variable is cleared before each test, in case the
// caller had it set, and after it, so that nothing leaks into the next test of the same process.
// Each test gets a fixture object and thus a directory of its own.
class ReadSenders : public ::testing::Test {
protected:
    void SetUp() override { unsetenv("UDP_POWERD_SENDERS_FILE"); }
    void TearDown() override { unsetenv("UDP_POWERD_SENDERS_FILE"); }
    test::TempDir dir;
};

// With no variable set, a default file that is absent is no failure: the result is an empty list,
// which permits nobody.
TEST_F(ReadSenders, MissingDefaultFileIsTheEmptySet)
{
    Result<Senders> senders = readSenders((dir / "absent").c_str());
    ASSERT_TRUE(senders.ok()) << senders.failure();
    EXPECT_TRUE(senders.value().empty());
    // A variable that is set but empty counts as not set. If it were taken as a name, the result
    // would be a failure, since a named file must exist.
    setenv("UDP_POWERD_SENDERS_FILE", "", 1);  // empty: the default file
    EXPECT_TRUE(readSenders((dir / "absent").c_str()).ok());
}

TEST_F(ReadSenders, NamedFileWinsAndMustExist)
{
    test::writeFile(dir / "named", "192.0.2.7\n");
    setenv("UDP_POWERD_SENDERS_FILE", (dir / "named").c_str(), 1);
    // The default path does not exist here, so the permitted address can have come only from the
    // named file.
    Result<Senders> senders = readSenders((dir / "absent").c_str());
    ASSERT_TRUE(senders.ok());
    EXPECT_TRUE(permits(senders.value(), sender("192.0.2.7")));

    // The roles are swapped: now the default path leads to a good file and the named one is
    // absent. Reading the default instead would hide a mistyped name, so a failure that gives the
    // named path is expected.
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
    // A path through a regular file fails with "not a directory", not "no such file". Only a file
    // that is absent stands for the empty list, so this is a failure even for the default path.
    EXPECT_EQ(readSenders((dir / "file/below").c_str()).failure(), "open " + (dir / "file/below") + ": not a directory");
}

// Only a regular file that nobody but root or the daemon's own user may write is taken. A FIFO
// is refused at once, never waited on.
TEST_F(ReadSenders, RefusedFiles)
{
    test::writeFile(dir / "ok", "192.0.2.7\n", 0600);
    // Opening a FIFO for reading normally waits for a writer. None ever comes here, so a reader
    // that waited would hang the test and not fail it.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    struct Case {
        std::string file;
        mode_t mode;  // set on `file` when not 0
        std::string failure;
    };
    // The write bits for group and others, 022, decide: 0604 and 0444 pass, 0664 has 020 set and
    // 0646 has 002. The read bits don't matter. The mode is shown with its special bits, so 02622
    // reads "mode 2622". An empty failure means that the file is taken.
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
        // The cases share the file "ok", and each sets its mode anew, so their order doesn't
        // matter. Mode 0 leaves the file alone, as it must for /dev/zero and for the test's own
        // directory.
        if (c.mode != 0) {
            ASSERT_EQ(chmod(c.file.c_str(), c.mode), 0);
        }
        Result<Senders> senders = readSenders(c.file.c_str());
        EXPECT_EQ(senders.ok() ? "" : senders.failure(), c.failure) << c.file;
    }
}

TEST_F(ReadSenders, RefusedOwner)
{
    test::writeFile(dir / "theirs", "192.0.2.7\n");
    // Not root, or root of a user namespace that maps no other user: nobody to give it to.
    if (chown((dir / "theirs").c_str(), 4242, 0) != 0)
        GTEST_SKIP() << "needs root to give a file to another user: chown: " << std::strerror(errno);
    // The test runs as root at this point, so uid 4242 is neither root nor the daemon's own user,
    // and the file is refused although its mode would pass.
    EXPECT_EQ(readSenders((dir / "theirs").c_str()).failure(),
              dir / "theirs" + ": owned by uid 4242, not root or the daemon's own user");
    // Under a user other than root, as the packaged service runs: its own file, and root's as
    // installed (root:root 0644), are taken.
    test::writeFile(dir / "roots", "192.0.2.7\n", 0644);
    // User 4242 has to get through the directory to reach the files, which an ordinary private
    // directory would not allow.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    // Only the effective user changes; the real one stays root, which is what lets the process
    // switch back. Nothing between the two calls may leave the test early, or the tests after it
    // would run as 4242.
    ASSERT_EQ(seteuid(4242), 0);
    Result<Senders> own = readSenders((dir / "theirs").c_str());
    Result<Senders> roots = readSenders((dir / "roots").c_str());
    // Root is taken back before the results are judged, and before the fixture cleans up its
    // files. The file "theirs" is the same one that was refused above: what changed is the user
    // who reads it.
    ASSERT_EQ(seteuid(0), 0);
    EXPECT_TRUE(own.ok()) << own.failure();
    EXPECT_TRUE(roots.ok()) << roots.failure();
}

}  // namespace
