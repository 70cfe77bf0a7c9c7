// udp-powerd-check run as a process: the daemon's own verdict on every file that it refuses, the
// traps it warns of, and what a sender may do.
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "examples.h"
#include "support.h"

namespace {

// At 04:26:40 on that day, so a valid-after of the same day's midnight has just passed and a
// valid-before of the next New Year is still ahead. Moving this value past either limit changes
// which warnings WarnsOfTraps gets.
constexpr int64_t kNow = 1798000000;  // 2026-12-23 UTC: before the documents' valid-before="20270101Z"

// Standard output and standard error are kept apart because the tests compare them separately:
// verdicts go to the first, warnings and refusals to the second. A status of -1 stands for a
// checker that did not exit by itself, such as one killed by a signal.
struct Checked {
    int status;
    std::string out;
    std::string err;
};

// The checker with `args`, run by `runner` (a command in front of it) when that is given.
Checked runChecker(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                   std::vector<std::string> runner = {})
{
    // runner is a copy, so it can grow into the full command line without touching the caller's
    // vector. With setpriv and its options in front, the order becomes setpriv, options, checker,
    // args; with no runner, the checker comes first.
    std::vector<std::string>& argv = runner;
    argv.push_back(UDP_POWERD_CHECK_BINARY);
    argv.insert(argv.end(), args.begin(), args.end());
    test::Child child(argv, env);
    // The outputs are taken after the wait, when the process has ended. Since no test expects -1,
    // a crash cannot pass for a refusal, whose status is 1.
    int status = child.wait();
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, child.out, child.err};
}

// A directory, keys made by ssh-keygen, and a clock fixed at kNow for the checker.
class Check : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The checker takes only a file of root's or the service user's, as the daemon does.
        std::string why;
        // The right side is tried only when the left one succeeded, so why holds the reason of the
        // step that failed. A skip in SetUp also keeps the test's body from running, so the bodies
        // can rely on the keys below.
        if (!test::becomeRoot(&why) || !test::SshKeygen::available(&why))
            GTEST_SKIP() << why;
        // The clock is set before a test can call check(), which hands clock.env() to the checker.
        // Without it the verdicts on valid-after and valid-before would change with the day of the
        // run.
        clock.set(kNow);
        for (const char* name : {"a", "b"}) {
            std::string key = keygen.makeKey(name);
            std::string line = test::readFile(key + ".pub");
            // The line end is cut off because the key is put into the middle of other text: a
            // newline left in it would split a senders line and shift the line numbers that the
            // warnings quote.
            publicLines[name] = line.substr(0, line.find('\n'));
            keyNames[name] = "key " + keygen.fingerprint(key) + " \"" + name + "@test\"";
        }
        // The RSA key gets a public line but no entry in keyNames, so {kr} would stay unexpanded.
        // It is needed only as a key type that the daemon refuses.
        std::string rsa = test::readFile(keygen.makeKey("r", "rsa") + ".pub");
        publicLines["r"] = rsa.substr(0, rsa.find('\n'));
        publicLines["sk"] = sk.publicLine("sk@test");
        // The software key has no key pair made by ssh-keygen, so its public line is written out
        // here, before keygen is asked for the fingerprint of that path.
        test::writeFile(dir / "sk.pub", publicLines["sk"] + "\n");
        keyNames["sk"] = "key " + keygen.fingerprint(dir / "sk") + " \"sk@test\"";
    }

    // `text` with {a}, {b}, {r}, {sk} as those public key lines, and {ka}, {kb} as the names
    // that the checker gives keys a and b.
    std::string expand(std::string text) const
    {
        // Two passes: public lines under their bare names, then key names with a k in front. For
        // {ksk} the letter part is sk, and 2 + 1 + 2 for the braces gives the 5 characters
        // replaced. Each search starts again at the beginning, so a value must never contain its
        // own placeholder or the loop would not end. A placeholder with an unknown name is left as
        // it stands.
        for (const auto& [names, name] : {std::pair{&publicLines, ""}, std::pair{&keyNames, "k"}})
            for (const auto& [letter, value] : *names)
                for (size_t at; (at = text.find("{" + (name + letter) + "}")) != std::string::npos;)
                    text.replace(at, letter.size() + std::string(name).size() + 2, value);
        return text;
    }

    // The way for fixture tests to run the checker at kNow. A test that calls runChecker directly
    // gets the real time, which is fine only for files without validity limits.
    Checked check(const std::vector<std::string>& args) const { return runChecker(args, clock.env()); }

    // Declared before keygen and clock, which are built from it: members are initialised in this
    // order and destroyed in reverse, so the directory outlives both.
    test::TempDir dir;
    test::SshKeygen keygen{dir};
    test::SoftwareSecurityKey sk;
    test::DaemonClock clock{dir};
    std::map<std::string, std::string> publicLines, keyNames;
};

// Every file that the daemon refuses at start, the checker refuses with the daemon's own entry:
// the daemon itself, started on each file in a network namespace of the test's own, is the judge.
TEST_F(Check, RefusesWhatTheDaemonRefuses)
{
    std::string why;
    if (!test::enterPrivateNetwork(&why))
        GTEST_SKIP() << why;
    // The daemon gets this directory as its whole PATH, so the commands it looks up there are the
    // fakes and not the host's.
    std::string bin = test::makeFakeBin(dir);
    // Skips "ssh-ed25519 ", which is 12 characters, and takes the whole key blob: 4 + 11 + 4 + 32
    // = 51 bytes, which base64 turns into 68 characters without padding. One case below adds a "!"
    // to it, so that just this last character spoils the key.
    std::string base64 = publicLines["a"].substr(12, 68);
    // Some entries are refused only as a sum: two /1 networks without a key cover a whole address
    // family, in either order and on separate lines. A mapped IPv6 /97 counts as an IPv4 /1, since
    // 97 - 96 = 1, and the keyed line beside it does not hide that. The string with a NUL has its
    // length given, 7 + 1 + 1 = 9, or it would end at the NUL. The byte order mark is a literal of
    // its own, because the hex escape would otherwise swallow the digits that follow.
    const std::string contents[] = {
        "10.0.0.1\n\n10.0.0.300\n", "192.0.2.7:8822", "fe80::1%eth0", "[::1]", "localhost", "010.0.0.1", "10.1",
        "1.2.3.4 5.6.7.8", "1.2.3.4/24 ssh-ed25519 AAAA", std::string("1.2.3.4\0x", 9), "\x01\"\\\xff",
        "\xEF\xBB\xBF" "192.0.2.7", "192.0.2.7\xC2\xA0", "\x7f~", std::string(81, 'a'),
        "10.0.0.0/33", "2001:db8::/129", "10.0.0.0/08", "10.0.0.0/", "10.0.0.0/+8", "10.0.0.7/24",
        "2001:db8::1/64", "10.0.0.300/8", "fe80::%eth0/64", "192.0.2.7,,192.0.2.8", "192.0.2.7,",
        "192.0.2.7, 192.0.2.8", "192.0.2.*", "!192.0.2.7", "192.0.2.7\n*", "* # everyone", "::/0", "0.0.0.0/0",
        "192.0.2.7,0.0.0.0/0", "::ffff:0.0.0.0/96", "::/64",
        "0.0.0.0/1,128.0.0.0/1", "128.0.0.0/1\n# the other half:\n0.0.0.0/1", "::/1\n8000::/1", "2000::/3",
        "2001:db8::1\n3000::/4\n2000::/4", "0.0.0.0/1\n128.0.0.0/1 {a}\n::ffff:128.0.0.0/97",
        "198.18.0.1/16 {a}",  // a keyed line: ssh-keygen -Y verify would take a signature for it
        "192.0.2.7 {r}", "# keys\n192.0.2.7 ssh-ed25519 " + base64 + "!", "192.0.2.7 ssh-ed25519",
        "192.0.2.7 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5",
        "192.0.2.7 cert-authority {a}", "192.0.2.7 restrict,namespaces=\"udp-powerd\" {a}", "192.0.2.7 foo=\"bar\" {a}",
        "192.0.2.7 valid-before=20200101Z {a}", "192.0.2.7 valid-before=\"2020\" {a}",
        "192.0.2.7 valid-before=\"20200101\" {a}", "192.0.2.7 valid-after=\"20201301Z\" {a}",
        "192.0.2.7 valid-after=\"202001012400Z\" {a}", "192.0.2.7 no-touch-required=\"yes\" {a}",
        "192.0.2.7 namespaces {a}", "192.0.2.7 valid-after=\"20200101Z\",valid-after=\"20200102Z\" {a}",
        "192.0.2.7 namespaces=\"udp-powerd {a}",
        "192.0.2.7 valid-after=\"20270101Z\",valid-before=\"20260101z\" {a}",
        "192.0.2.7 valid-after=\"20270101Z\",valid-before=\"20270101Z\" {a}", "192.0.2.7 no-touch-required, {a}", "192.0.2.7 no-touch-required",
        "192.0.2.7 namespaces=\"udp-powerd\"",
    };
    struct File {
        std::string path;
        std::string what;  // for the failure message
    };
    std::vector<File> files;
    for (size_t i = 0; i < std::size(contents); ++i) {
        std::string path = dir / ("s" + std::to_string(i));
        test::writeFile(path, expand(contents[i]));
        // The unexpanded text goes into the message, since a path such as s17 would not tell which
        // case failed and a whole key would bury it.
        files.push_back({path, contents[i]});
    }
    // Refused as files: type, mode, owner, size, absence.
    test::writeFile(dir / "shared", "192.0.2.7\n", 0664);
    // The mode given at creation is subject to the umask: with 022, 0664 becomes 0644 and the file
    // would no longer be writable by its group, which is what this case is about.
    ASSERT_EQ(chmod((dir / "shared").c_str(), 0664), 0);
    test::writeFile(dir / "theirs", "192.0.2.7\n");
    // Root of a user namespace that maps no other user (not root) has nobody to give it to.
    bool given = chown((dir / "theirs").c_str(), 4242, 0) == 0;
    // Only this one case is dropped then, not the whole test: the file still belongs to root and
    // would be accepted, so the loop below leaves it out of the list.
    if (!given)
        std::cout << "skip: needs root to give a file to another user: chown: " << std::strerror(errno) << std::endl;
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    test::writeFile(dir / "huge", "");
    // One byte more than 16 MiB, made by truncate so that the file is sparse and takes next to no
    // disk space.
    ASSERT_EQ(truncate((dir / "huge").c_str(), (16 << 20) + 1), 0);
    // The device never reaches an end of file, the fifo has no writer, and shared/below goes
    // through a regular file as if it were a directory. Daemon and checker must both come back
    // with an error on these instead of waiting or reading on.
    for (const std::string& path : {dir / "shared", dir / "theirs", dir / "fifo", dir.path(), std::string("/dev/zero"),
                                    dir / "absent", dir / "shared/below", dir / "huge"})
        if (given || path != dir / "theirs")
            files.push_back({path, path});

    for (const File& file : files) {
        // The daemon is not given the fixture's clock, so the contents above must be refused
        // whatever the time is. Limits that merely lie in the past or the future belong in
        // WarnsOfTraps.
        test::Child daemon(test::daemonArgv({}), {"PATH=" + bin, "UDP_POWERD_SENDERS_FILE=" + file.path});
        int status = daemon.wait();
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << file.what << ": " << daemon.out << daemon.err;
        std::string entry = test::normalizeLog(daemon.err);
        std::string hint = "检查该文件: udp-powerd-check " + file.path + "\n";
        // A fatal check, because the comparison below cuts the entry by the lengths of this prefix
        // and this hint; on an entry of another shape it would compare the wrong piece.
        ASSERT_TRUE(entry.starts_with("T 读取授权发送方失败: ") && entry.ends_with(hint)) << entry;
        Checked checked = check({file.path});
        EXPECT_EQ(checked.status, 1) << file.what;
        // Drops the two characters "T " in front and the hint at the end. What is left, with its
        // line end, must be the checker's whole error output, so a change of wording in one
        // program alone fails here.
        EXPECT_EQ(checked.err, entry.substr(2, entry.size() - 2 - hint.size())) << file.what;
        EXPECT_EQ(checked.out, "") << file.what;
    }
}

// Files that the daemon takes but that grant less than they seem to: each trap gives its warning,
// the status stays 0, and --strict makes it 1.
TEST_F(Check, WarnsOfTraps)
{
    // An empty list means that the file must pass silently, with --strict too. Each warning starts
    // with the line number within content, so adding a line to a case shifts the numbers expected.
    struct Case {
        std::string content;
        std::vector<std::string> warnings;  // after "警告: FILE:"
    };
    // Pairs of near misses mark where a warning starts. A namespace list with udp-* includes
    // udp-powerd, while a negated entry takes it out even after a "*". A keyed network names only
    // the keyless entries inside it, here two of four. Seven keyless senders under one keyed
    // catch-all give five by name and "and 2 more". A keyed line is not useless beside a wider one
    // with the same key when a line between them in width carries a different key.
    const Case cases[] = {
        // Pasted from git's allowed_signers.
        {"198.18.0.7 namespaces=\"git\" {a}",
         {"1: {ka} is not for the namespace udp-powerd (namespaces= leaves it out): it grants nothing"}},
        {"198.18.0.7 namespaces=\"*,!udp-powerd\" {a}",
         {"1: {ka} is not for the namespace udp-powerd (namespaces= leaves it out): it grants nothing"}},
        {"198.18.0.7 namespaces=\"git,udp-*\" {a}", {}},
        // A UPS box that sends a plain stop, and a "*" line for the laptop.
        {"192.0.2.50   # the UPS\n* {a}\n",
         {"2: \"*\" with {ka} makes senders listed without a key take signed commands only: \"192.0.2.50\" (line 1)"}},
        {"10.0.0.0/8 {a}\n10.1.2.3\n2001:db8::1\n10.2.0.0/16,192.0.2.1\n",
         {"1: \"10.0.0.0/8\" with {ka} makes senders listed without a key take signed commands only: \"10.1.2.3\" (line 2), "
          "\"10.2.0.0/16\" (line 4)"}},
        {"192.0.2.1\n192.0.2.2\n192.0.2.3\n192.0.2.4\n192.0.2.5\n192.0.2.6\n192.0.2.7\n::/0 {a}\n",
         {"8: \"::/0\" with {ka} makes senders listed without a key take signed commands only: \"192.0.2.1\" (line 1), "
          "\"192.0.2.2\" (line 2), \"192.0.2.3\" (line 3), \"192.0.2.4\" (line 4), \"192.0.2.5\" (line 5) and 2 more"}},
        {"192.0.2.7 no-touch-required {a}",
         {"1: no-touch-required on {ka}, which is not a hardware key: it has no touch to waive"}},
        {"192.0.2.7 no-touch-required {sk}", {}},
        {"192.0.2.7 valid-before=\"20200101Z\" {a}", {"1: {ka} has expired: valid-before is 2020-01-01 00:00:00 UTC"}},
        {"192.0.2.7 valid-after=\"29990101Z\" {a}", {"1: {ka} is not yet valid: valid-after is 2999-01-01 00:00:00 UTC"}},
        {"192.0.2.7 valid-after=\"20261223Z\",valid-before=\"20270101Z\" {a}", {}},
        {"192.0.2.7 Namespaces=\"git\",valid-before=\"20200101Z\",no-touch-required {a}",
         {"1: {ka} is not for the namespace udp-powerd (namespaces= leaves it out): it grants nothing",
          "1: no-touch-required on {ka}, which is not a hardware key: it has no touch to waive",
          "1: {ka} has expired: valid-before is 2020-01-01 00:00:00 UTC"}},
        // Useless lines.
        {"192.0.2.0/24\n192.0.2.7\n", {"2: \"192.0.2.7\" adds nothing: line 1 (\"192.0.2.0/24\") already permits it"}},
        {"192.0.2.7\n192.0.2.0/24\n", {"1: \"192.0.2.7\" adds nothing: line 2 (\"192.0.2.0/24\") already permits it"}},
        {"192.0.2.7\n::ffff:192.0.2.7\n", {"2: \"::ffff:192.0.2.7\" adds nothing: line 1 (\"192.0.2.7\") already permits it"}},
        {"192.0.2.7 {a}\n192.0.2.7\n",
         {"2: \"192.0.2.7\" adds nothing: line 1 (\"192.0.2.7\") binds keys to it, so it takes signed commands only"}},
        {"* {a}\n192.0.2.7 {b}\n192.0.2.7\n",
         {"3: \"192.0.2.7\" adds nothing: line 2 (\"192.0.2.7\") binds keys to it, so it takes signed commands only"}},
        {"* {a}\n192.0.2.0/24,2001:db8::1 {a}\n",
         {"2: \"192.0.2.0/24\" adds nothing: line 1 (\"*\") already gives it {ka}",
          "2: \"2001:db8::1\" adds nothing: line 1 (\"*\") already gives it {ka}"}},
        {"192.0.2.7 {a}\n192.0.2.7 {a}\n", {"2: \"192.0.2.7\" adds nothing: line 1 (\"192.0.2.7\") already gives it {ka}"}},
        {"* {a}\n192.0.2.0/24 {b}\n192.0.2.7 valid-before=\"20270101Z\" {a}\n", {}},
        {"192.0.2.7\n2001:db8::/32\n192.0.2.8 {a}\n198.51.100.0/24 {b}\n198.51.100.0/25 {a}\n", {}},
    };
    for (const Case& c : cases) {
        test::writeFile(dir / "s", expand(c.content));
        // The expected warnings are joined in order and compared with the whole error output, so
        // an extra warning, a missing one or a different order fails as well.
        std::string warnings;
        for (const std::string& warning : c.warnings)
            warnings += "警告: " + (dir / "s") + ":" + expand(warning) + "\n";
        Checked checked = check({dir / "s"});
        EXPECT_EQ(checked.status, 0) << c.content;
        EXPECT_EQ(checked.err, warnings) << c.content;
        // Only the start is compared, as the counts after it differ from case to case.
        EXPECT_TRUE(checked.out.starts_with("授权发送方文件可用: " + (dir / "s") + ": ")) << checked.out;

        // The same file again: --strict must repeat the same warnings, add one closing line with
        // their number, and print nothing on standard output. Without warnings its output must
        // equal that of the plain run.
        Checked strict = check({"--strict", dir / "s"});
        EXPECT_EQ(strict.status, c.warnings.empty() ? 0 : 1) << c.content;
        EXPECT_EQ(strict.err, warnings + (c.warnings.empty() ? "" : "授权发送方文件有警告 (--strict): " + (dir / "s") + ": " +
                                                                        std::to_string(c.warnings.size()) + " 个\n"))
            << c.content;
        EXPECT_EQ(strict.out, c.warnings.empty() ? checked.out : "") << c.content;
    }
}

// What a sender may do, and the lines that say so.
TEST_F(Check, SaysWhatASenderMayDo)
{
    const std::string file = "192.0.2.0/24\n"
                             "192.0.2.7\n"
                             "198.51.100.0/24 {a}\n"
                             "198.51.100.9\n"
                             "198.51.100.9 {b}\n"
                             "203.0.113.1 namespaces=\"git\" {a}\n"
                             "203.0.113.1 valid-before=\"20200101Z\" {b}\n"
                             "2001:db8::/32 valid-after=\"29990101Z\" {a}\n"
                             "2001:db8::/32 no-touch-required {sk}\n";
    test::writeFile(dir / "s", expand(file));
    // A mapped IPv6 address is judged and shown as its IPv4 one. The older compatible form stays
    // IPv6 and is printed in hex: 192.0 is c000 and 2.7 is 0207, shown as 207.
    const std::pair<std::string, std::string> cases[] = {
        {"192.0.2.8", "192.0.2.8: 接受未签名的指令: line 1 (\"192.0.2.0/24\")\n"},
        {"::ffff:192.0.2.7", "192.0.2.7: 接受未签名的指令: line 1 (\"192.0.2.0/24\"), line 2 (\"192.0.2.7\")\n"},
        {"192.0.3.7", "192.0.3.7: 不接受任何指令: no line covers it\n"},
        {"::192.0.2.7", "::c000:207: 不接受任何指令: no line covers it\n"},  // IPv4-compatible: an IPv6 sender
        {"198.51.100.1", "198.51.100.1: 只接受签名指令，可用的密钥:\n"
                         "  {ka}: line 3 (\"198.51.100.0/24\")\n"},
        {"198.51.100.9", "198.51.100.9: 只接受签名指令，可用的密钥:\n"
                         "  {ka}: line 3 (\"198.51.100.0/24\")\n"
                         "  {kb}: line 5 (\"198.51.100.9\")\n"
                         "  没有密钥的行在此不起作用: line 4 (\"198.51.100.9\")\n"},
        {"203.0.113.1", "203.0.113.1: 不接受任何指令: 只接受签名指令，而其密钥现在都不可用:\n"
                        "  {ka}: line 6 (\"203.0.113.1\"): grants nothing, not for the namespace udp-powerd (namespaces=)\n"
                        "  {kb}: line 7 (\"203.0.113.1\"): grants nothing, expired: valid-before is 2020-01-01 00:00:00 UTC\n"},
        {"2001:db8::7", "2001:db8::7: 只接受签名指令，可用的密钥:\n"
                        "  {ka}: line 8 (\"2001:db8::/32\"): grants nothing, not yet valid: valid-after is 2999-01-01 00:00:00 UTC\n"
                        "  {ksk}: line 9 (\"2001:db8::/32\"): no touch required\n"},
    };
    for (const auto& [address, account] : cases) {
        Checked checked = check({"--sender", address, dir / "s"});
        EXPECT_EQ(checked.status, 0) << address;
        // Compares what comes before the summary line, so its counts do not matter here. If the
        // summary were missing, find would give npos and the whole output would be compared. The
        // status is 0 even for a sender that may do nothing, because the file itself is in order.
        EXPECT_EQ(checked.out.substr(0, checked.out.find("授权发送方文件可用")), expand(account)) << address;
    }
}

// The owner is judged as the packaged service reads the file: root or the user udp-powerd, not
// whoever runs the checker.
TEST_F(Check, OwnerAsTheServiceReadsIt)
{
    if (access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs setpriv to run the checker as another user";
    // User 4242 has to pass through this directory to reach the files. Otherwise the open would
    // fail and the owner would never be judged.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    test::writeFile(dir / "roots", "192.0.2.7\n");
    test::writeFile(dir / "mine", "192.0.2.7\n");
    // Root of a user namespace that maps no other user has nobody to give it to.
    if (chown((dir / "mine").c_str(), 4242, 4242) != 0)
        GTEST_SKIP() << "needs root to give a file to another user: chown: " << std::strerror(errno);
    // Changes user and group and drops root's supplementary groups, so that nothing of root's
    // access is left to the checker. No clock is passed, as these files hold no validity limits.
    auto asUser = [&](const std::string& file) {
        return runChecker({file}, {}, {"/usr/bin/setpriv", "--reuid=4242", "--regid=4242", "--clear-groups"});
    };
    Checked roots = asUser(dir / "roots");
    EXPECT_EQ(roots.status, 0) << roots.err;
    // The file now belongs to the very user that runs the checker and must still be refused, which
    // shows that the caller's uid is not what counts.
    Checked mine = asUser(dir / "mine");
    EXPECT_EQ(mine.status, 1);
    EXPECT_EQ(mine.err, "读取授权发送方失败: " + (dir / "mine") + ": owned by uid 4242, not root or the daemon's own user\n");
    // The user exists only where the service has been set up; elsewhere this part is passed over.
    // Here root runs the checker on a file that belongs to the service user, and it must be
    // accepted.
    if (const passwd* user = getpwnam("udp-powerd")) {
        ASSERT_EQ(chown((dir / "mine").c_str(), user->pw_uid, user->pw_gid), 0);
        EXPECT_EQ(check({dir / "mine"}).status, 0);
    }
}

// The file as shipped, its examples uncommented, udp-powerd(8)'s example and this page's:
// taken, with no warning but the one that their comments give themselves.
TEST_F(Check, TheDocumentsExamples)
{
    Checked shipped = check({UDP_POWERD_SHIPPED_SENDERS});
    EXPECT_EQ(shipped.status, 0);
    EXPECT_EQ(shipped.err, "");
    EXPECT_EQ(shipped.out, "授权发送方文件可用: " UDP_POWERD_SHIPPED_SENDERS ": 0 个条目, 0 个密钥\n");

    // Cuts the key's comment off at the last space, leaving type and blob, since the examples
    // bring comments of their own.
    std::string key = publicLines["a"].substr(0, publicLines["a"].rfind(' '));
    std::string skKey = publicLines["sk"].substr(0, publicLines["sk"].rfind(' '));
    auto linesOf = [](const std::string& text) {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    };
    std::vector<std::string> uncommented;
    // A "#" followed directly by text is an example and loses its mark; "# " and "##" introduce
    // prose and stay out, and a lone "#" is excluded by the size check.
    for (const std::string& line : linesOf(test::readFile(UDP_POWERD_SHIPPED_SENDERS)))
        if (line.size() >= 2 && line[0] == '#' && line[1] != ' ' && line[1] != '#')
            uncommented.push_back(line.substr(1));
    std::string pageExample = test::manPageExample(UDP_POWERD_PAGE, "Any other option is an error.");
    ASSERT_NE(pageExample.find("# a pattern per line"), std::string::npos) << "no senders example in udp-powerd.8";
    for (const std::vector<std::string>& example : {uncommented, linesOf(pageExample)}) {
        test::writeFile(dir / "example", test::withWholeKeys(example, key, skKey));
        Checked checked = check({dir / "example"});
        EXPECT_EQ(checked.status, 0) << checked.err;
        std::vector<std::string> warnings = linesOf(checked.err);
        // Both examples must draw at least one warning; with none, the two loops below would pass
        // without having checked anything.
        ASSERT_FALSE(warnings.empty());
        for (const std::string& warning : warnings)
            EXPECT_NE(warning.find("\" with key SHA256:"), std::string::npos) << warning;
        // Together with the loop above, this demands both fragments in every warning, so a warning
        // of another kind fails the test.
        for (const std::string& warning : warnings)
            EXPECT_NE(warning.find(" makes senders listed without a key take signed commands only: "), std::string::npos)
                << warning;
    }

    std::string page = test::readFile(UDP_POWERD_CHECK_PAGE);
    size_t from = page.find(".EX\n", page.find("A file to check"));
    size_t to = page.find(".EE\n", from);
    // If the heading or the .EX after it is gone from the page, from is npos; stopping here keeps
    // substr from being called with a meaningless start.
    ASSERT_NE(from, std::string::npos);
    // Both markers are found at their first character. With .EX at 100 and .EE at 160, the text
    // starts at 104, after the four characters of ".EX" and its line end, and is 160 - 100 - 4 =
    // 56 long.
    std::string example = page.substr(from + 4, to - from - 4);
    // The page writes a minus as a backslash and a minus, which a senders file would not
    // understand. Each round removes one backslash, so the loop ends.
    for (size_t at; (at = example.find("\\-")) != std::string::npos;)
        example.replace(at, 2, "-");
    test::writeFile(dir / "example", test::withWholeKeys(linesOf(example), key, skKey));
    Checked checked = check({dir / "example"});
    EXPECT_EQ(checked.status, 0);
    // The fingerprint is that of key a, put in for the page's key, while the comment is the one
    // written in the page: changing it there means changing it here.
    std::string laptop = "key " + keygen.fingerprint(dir / "a") + " \"laptop@dhcp\"";
    EXPECT_EQ(checked.err, "警告: " + (dir / "example") + ":3: \"*\" with " + laptop +
                               " makes senders listed without a key take signed commands only: \"192.0.2.7\" (line 1), "
                               "\"192.0.2.0/24\" (line 2)\n");
}

// Usage: the status 2 and the usage line; the help names the daemon's own file.
TEST(CheckUsage, BadArguments)
{
    // These runs need neither root nor an existing file: the arguments are refused before f would
    // be opened. A sender must be a bare address, so a port or a host name counts as a usage
    // error.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--bogus"}, {"a", "b"}, {"--sender"}, {"--sender", "192.0.2.7:8822", "f"}, {"--sender", "host.example", "f"}}) {
        Checked checked = runChecker(args);
        EXPECT_EQ(checked.status, 2) << args[0];
        EXPECT_TRUE(checked.err.starts_with("参数错误: ")) << checked.err;
        EXPECT_TRUE(checked.err.ends_with("\n用法: udp-powerd-check [--strict] [--sender ADDRESS] [FILE]\n")) << checked.err;
        EXPECT_EQ(checked.out, "");
    }
    Checked help = runChecker({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("(默认 " UDP_POWERD_SENDERS_PATH ")"), std::string::npos) << help.out;
}

// Without FILE, the file that the daemon would read: UDP_POWERD_SENDERS_FILE's, which must then
// exist; or the default one.
TEST(CheckUsage, TheDaemonsOwnFile)
{
    // The checker takes only a file of root's or the service user's, as the daemon does.
    std::string why;
    if (!test::becomeRoot(&why))
        GTEST_SKIP() << why;
    test::TempDir dir;
    test::writeFile(dir / "named", "192.0.2.7\n");
    Checked named = runChecker({}, {"UDP_POWERD_SENDERS_FILE=" + (dir / "named")});
    EXPECT_EQ(named.out, "授权发送方文件可用: " + (dir / "named") + ": 1 个条目, 0 个密钥\n");
    Checked absent = runChecker({}, {"UDP_POWERD_SENDERS_FILE=" + (dir / "absent")});
    EXPECT_EQ(absent.status, 1);
    EXPECT_EQ(absent.err, "读取授权发送方失败: open " + (dir / "absent") + ": no such file or directory\n");
    // A default file that happens to exist on the host has unknown contents, so this part runs
    // only when there is none. Absence is then status 0 with nobody permitted, unlike the file
    // named by the variable above, whose absence is an error.
    if (access(UDP_POWERD_SENDERS_PATH, F_OK) != 0) {
        Checked fallback = runChecker({});
        EXPECT_EQ(fallback.status, 0);
        EXPECT_EQ(fallback.out, "授权发送方文件不存在，无人获准: " UDP_POWERD_SENDERS_PATH "\n");
    }
}

}  // namespace
