// The senders list follows its file while the daemon runs: edited in place or replaced by rename,
// a bad edit that leaves the list in force, a change taken during a flood, and the replay memory
// that a reload leaves alone. The built daemon in a private network namespace, a fake shutdown.
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <ctime>
#include <gtest/gtest.h>
#include <iostream>
#include <netinet/in.h>
#include <sstream>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "listener_fixture.h"
#include "support.h"

namespace {

using Clock = std::chrono::steady_clock;
using test::received;

class Reload : public test::ListenerTest {
protected:
    // As `echo LINE >>FILE` edits it: one open, write and close, in place.
    void appendInPlace(const std::string& text) const
    {
        FILE* file = std::fopen(senders.c_str(), "a");
        ASSERT_NE(file, nullptr);
        std::fputs(text.c_str(), file);
        std::fclose(file);
    }

    // As editors and configuration tools replace a file: a new one written beside it, then
    // renamed over it.
    void replaceByRename(const std::string& content, mode_t mode = 0644) const
    {
        test::writeFile(dir / "senders.new", content, mode);
        ASSERT_EQ(std::rename((dir / "senders.new").c_str(), senders.c_str()), 0);
    }

    std::string reloaded() const { return "已重新读取授权发送方: " + senders + "\n"; }

    static std::string keptList(const std::string& failure)
    {
        return "重新读取授权发送方失败，之前的列表继续有效: " + failure + "\n";
    }

    static long msSince(Clock::time_point begun)
    {
        return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun).count());
    }
};

size_t count(const std::string& text, const std::string& what, size_t from = 0)
{
    size_t n = 0;
    for (size_t at = text.find(what, from); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// A sender added by editing the file in place, then the list replaced by rename: each change is
// in force at the next datagram, in the same process, which started once.
TEST_F(Reload, FollowsTheFileWithoutRestart)
{
    test::writeFile(senders, "::1\n");
    auto daemon = start(env());
    std::string log;
    uint16_t before = test::sendDatagram("127.0.0.1", "127.0.0.1", "x");
    ASSERT_TRUE(daemon->waitForError("未授权的发送方: 127.0.0.1:" + std::to_string(before) + "\n"));
    log += "T 未授权的发送方: 127.0.0.1:" + std::to_string(before) + "\n";

    struct Step {
        const char* how;
        std::function<void()> edit;
        std::string permitted, refused;
    };
    const Step steps[] = {
        {"edited in place", [&] { appendInPlace("127.0.0.1\n"); }, "127.0.0.1", "127.0.0.2"},
        {"replaced by rename", [&] { replaceByRename("::1\n127.0.0.2\n"); }, "127.0.0.2", "127.0.0.1"},
    };
    int round = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.how);
        ++round;
        auto begun = Clock::now();
        step.edit();
        ASSERT_TRUE(daemon->waitForError(reloaded(), round));
        std::cout << step.how << ": re-read " << msSince(begun) << " ms after the change\n";
        std::string word = "p" + std::to_string(round);
        test::sendDatagram(step.permitted, "127.0.0.1", word);
        ASSERT_TRUE(daemon->waitForError("未知指令: " + word + "\n"));
        uint16_t refused = test::sendDatagram(step.refused, "127.0.0.1", "r");
        std::string entry = "未授权的发送方: " + step.refused + ":" + std::to_string(refused) + "\n";
        ASSERT_TRUE(daemon->waitForError(entry));
        log += "T " + reloaded() + "T 未知指令: " + word + "\nT " + entry;
    }
    daemon->kill(SIGTERM);
    daemon->wait();
    EXPECT_EQ(count(daemon->out, test::kStarted), 1u);
    EXPECT_EQ(test::normalizeLog(daemon->err), log);
    EXPECT_TRUE(runs().empty());
}

// Bad edits: each leaves the last good list in force, with one entry that names the failure; a
// good file afterwards is taken, even when only its mode changed; a failure after it has its
// entry again.
TEST_F(Reload, BadEditKeepsTheList)
{
    test::writeFile(senders, "127.0.0.1\n");
    auto daemon = start(env());
    struct Bad {
        const char* how;
        std::function<void()> edit;
        std::string failure;
    };
    const Bad edits[] = {
        {"a bad line in place", [&] { appendInPlace("127.0.0.2\n10.0.0.300\n"); },
         senders + ":3: invalid IP address \"10.0.0.300\""},
        {"a list others may write, moved in", [&] { replaceByRename("127.0.0.2\n", 0666); },
         senders + ": writable by group or others (mode 0666)"},
        {"the file moved away", [&] { ASSERT_EQ(std::rename(senders.c_str(), (dir / "away").c_str()), 0); },
         "open " + senders + ": no such file or directory"},
    };
    std::string log;
    int round = 0;
    for (const Bad& bad : edits) {
        SCOPED_TRACE(bad.how);
        ++round;
        bad.edit();
        ASSERT_TRUE(daemon->waitForError(keptList(bad.failure)));
        // Its mode set again, as an editor or a touch does: the same failure, and no second entry.
        struct stat st {};
        if (stat(senders.c_str(), &st) == 0)
            chmod(senders.c_str(), st.st_mode & 07777);
        // 127.0.0.1 still permitted, 127.0.0.2 (in the bad files) still not.
        std::string word = "k" + std::to_string(round);
        test::sendDatagram("127.0.0.1", "127.0.0.1", word);
        ASSERT_TRUE(daemon->waitForError("未知指令: " + word + "\n"));
        uint16_t refused = test::sendDatagram("127.0.0.2", "127.0.0.1", "r");
        std::string entry = "未授权的发送方: 127.0.0.2:" + std::to_string(refused) + "\n";
        ASSERT_TRUE(daemon->waitForError(entry));
        log += "T " + keptList(bad.failure) + "T 未知指令: " + word + "\nT " + entry;
    }
    // A good list moved in with a mode that others may write is refused; a chmod alone, with
    // nothing written, makes it acceptable, and it is taken.
    const std::string writable = senders + ": writable by group or others (mode 0666)";
    replaceByRename("127.0.0.2\n", 0666);
    ASSERT_TRUE(daemon->waitForError(keptList(writable), 2));
    ASSERT_EQ(chmod(senders.c_str(), 0644), 0);
    ASSERT_TRUE(daemon->waitForError(reloaded()));
    // Broken again after the good reload, the same way as just before it: an entry again.
    ASSERT_EQ(chmod(senders.c_str(), 0666), 0);
    ASSERT_TRUE(daemon->waitForError(keptList(writable), 3));
    uint16_t refused = test::sendDatagram("127.0.0.1", "127.0.0.1", "r");
    test::sendDatagram("127.0.0.2", "127.0.0.1", "good");
    ASSERT_TRUE(daemon->waitForError("未知指令: good\n"));
    daemon->kill(SIGTERM);
    daemon->wait();
    log += "T " + keptList(writable) + "T " + reloaded() + "T " + keptList(writable) + "T 未授权的发送方: 127.0.0.1:" +
           std::to_string(refused) + "\nT 未知指令: good\n";
    EXPECT_EQ(test::normalizeLog(daemon->err), log);
    EXPECT_TRUE(runs().empty());
}

// A flood of badly signed datagrams, each verified in full and refused, far more than the daemon
// can take. It is stopped while it works through them (not while it waits for the socket), with
// the socket's queue full, and the file is changed; once continued, the flood goes on and never
// lets the queue run empty, so the wait that watches the file never comes: the change is taken
// in passing, between datagrams, while the flood's are still refused after it.
TEST_F(Reload, DuringAFlood)
{
    std::string why;
    if (!test::SshKeygen::available(&why))
        GTEST_SKIP() << why;
    test::SshKeygen keygen(dir);
    std::string key = keygen.makeKey("flood");
    std::string publicKey = test::readFile(key + ".pub");
    publicKey = publicKey.substr(0, publicKey.find('\n'));
    test::writeFile(senders, "127.0.0.1 " + publicKey + "\n");
    // The signature is over another line: the key's own, so it is checked to the end.
    std::string payload = test::signedPayload("stop " + std::to_string(std::time(nullptr)) + " 127.0.0.1",
                                              keygen.sign(key, "stop 0 192.0.2.1"));
    auto daemon = start(env());

    std::atomic<bool> stop{false};
    std::atomic<long> sent{0};
    std::thread flood([&] {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(8822);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
            return;
        auto until = Clock::now() + std::chrono::seconds(60);
        while (!stop && sent < 10'000'000 && Clock::now() < until) {
            if (send(fd, payload.data(), payload.size(), 0) >= 0)
                ++sent;
        }
        close(fd);
    });
    // Refusal entries from a place in the log on, counted as the log grows.
    const std::string refusal = "签名验证失败: 127.0.0.1:";
    struct Tally {
        size_t next = 0;
        size_t n = 0;
    };
    auto tally = [&](Tally& t) {
        for (size_t at; (at = daemon->err.find(refusal, t.next)) != std::string::npos; t.next = at + refusal.size())
            ++t.n;
        return t.n;
    };
    Tally all;
    bool flooding = daemon->waitUntil([&] { return tally(all) >= 500; }, 30000);

    // Stopped anywhere but in its wait (poll), where it would see the watch as well as the socket.
    const std::string syscall = "/proc/" + std::to_string(daemon->pid()) + "/syscall";
    auto stopped = [&] {
        for (int i = 0; i < 1000; ++i) {
            std::string stat = test::readFile("/proc/" + std::to_string(daemon->pid()) + "/stat");
            if (stat.find(") T ") != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    };
    bool busy = false;
    std::string where;
    for (int attempt = 0; flooding && attempt < 100 && !busy; ++attempt) {
        daemon->kill(SIGSTOP);
        ASSERT_TRUE(stopped());
        where = test::readFile(syscall);
        busy = !where.starts_with(std::to_string(SYS_poll) + " ") && !where.starts_with(std::to_string(SYS_ppoll) + " ");
        if (!busy) {
            daemon->kill(SIGCONT);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the flood fills the queue
    replaceByRename("127.0.0.1 " + publicKey + "\n127.0.0.2\n");
    daemon->kill(SIGCONT);
    bool taken = daemon->waitUntil([&] { return daemon->err.find(reloaded()) != std::string::npos; }, 30000);
    stop = true;
    flood.join();
    // The sender added is permitted. Sent until one gets through, since a full queue drops it;
    // by then the backlog is worked through.
    bool permitted = false;
    for (int i = 0; i < 300 && !permitted; ++i) {
        std::string word = "after" + std::to_string(i);
        test::sendDatagram("127.0.0.2", "127.0.0.1", word);
        permitted = daemon->waitForError("未知指令: " + word + "\n", 1, 200);
    }
    EXPECT_TRUE(permitted);
    Tally after{taken ? daemon->err.find(reloaded()) : daemon->err.size(), 0};
    size_t backlog = tally(after);
    std::cout << sent << " datagrams sent; stopped in " << where.substr(0, where.find(' ')) << "; " << backlog
              << " of the backlog refused after the change was taken\n";
    EXPECT_TRUE(flooding) << daemon->err.substr(0, 2000);
    EXPECT_TRUE(busy) << where;
    EXPECT_TRUE(taken);
    EXPECT_GT(backlog, 0u) << "the change waited until the queue ran empty";
    EXPECT_EQ(count(daemon->err, reloaded()), 1u);
    EXPECT_TRUE(runs().empty());
}

}  // namespace

namespace {

// Where no watch can be had (no inotify instance left), it says so once and looks at the path
// instead, on a timer: a list renamed over the old one, a refused one, then its mode mended.
TEST_F(Reload, WithoutAWatchThePathIsLookedAt)
{
    test::writeFile(senders, "127.0.0.1\n");
    auto daemon = start(env({std::string("LD_PRELOAD=") + NO_INOTIFY_SHIM}));
    std::string log = "T 无法监视授权发送方文件，改为每100毫秒检查一次: inotify_init1: too many open files\n";
    auto expect = [&](const std::string& from, const std::string& word, bool permitted) {
        uint16_t port = test::sendDatagram(from, "127.0.0.1", word);
        std::string entry = permitted ? "未知指令: " + word + "\n" : "未授权的发送方: " + from + ":" + std::to_string(port) + "\n";
        ASSERT_TRUE(daemon->waitForError(entry)) << daemon->err;
        log += "T " + entry;
    };
    expect("127.0.0.1", "first", true);
    replaceByRename("127.0.0.2\n");
    ASSERT_TRUE(daemon->waitForError(reloaded())) << daemon->err;
    log += "T " + reloaded();
    expect("127.0.0.1", "old", false);
    expect("127.0.0.2", "new", true);
    replaceByRename("127.0.0.3\n", 0666);
    std::string refused = keptList(senders + ": writable by group or others (mode 0666)");
    ASSERT_TRUE(daemon->waitForError(refused)) << daemon->err;
    log += "T " + refused;
    ASSERT_EQ(chmod(senders.c_str(), 0644), 0);
    ASSERT_TRUE(daemon->waitForError(reloaded(), 2)) << daemon->err;
    log += "T " + reloaded();
    expect("127.0.0.3", "mended", true);
    daemon->kill(SIGTERM);
    daemon->wait();
    EXPECT_EQ(test::normalizeLog(daemon->err), log);
    EXPECT_TRUE(runs().empty());
}

// A reload replaces the list and nothing else: a command acted on before it is still a replay
// after it, and the start that commands must come after is still the process's, not the reload's.
// The daemon's clock is the test's: started at T, a stop signed at T+10 acted on at T+10, the
// list reloaded at T+12, then a reboot signed at T+10 (before the reload) acted on.
TEST_F(Reload, ReplayMemoryAndStartSurvive)
{
    std::string why;
    if (!test::SshKeygen::available(&why))
        GTEST_SKIP() << why;
    test::SshKeygen keygen(dir);
    test::DaemonClock clock(dir);
    std::string key = keygen.makeKey("admin");
    std::string publicKey = test::readFile(key + ".pub");
    std::string list = "127.0.0.1 " + publicKey.substr(0, publicKey.find('\n')) + "\n";
    test::writeFile(senders, list);
    const int64_t started = std::time(nullptr) - 60;
    clock.set(started);
    auto daemon = start(env(clock.env()));
    auto command = [&](const std::string& word) {
        std::string line = word + " " + std::to_string(started + 10) + " 127.0.0.1";
        return std::pair{line, test::signedPayload(line, keygen.sign(key, line))};
    };
    auto [stop, payload] = command("stop");
    clock.set(started + 10);
    uint16_t stopped = test::sendDatagram("127.0.0.1", "127.0.0.1", payload);
    ASSERT_TRUE(daemon->waitForOutput(test::kPowerOff)) << daemon->err;

    clock.set(started + 12);
    replaceByRename(list + "127.0.0.2\n");
    ASSERT_TRUE(daemon->waitForError(reloaded()));
    uint16_t replayed = test::sendDatagram("127.0.0.1", "127.0.0.1", payload);
    uint16_t rebooted = test::sendDatagram("127.0.0.1", "127.0.0.1", command("reboot").second);
    ASSERT_TRUE(daemon->waitForOutput(test::kRestart)) << daemon->err;
    for (int i = 0; i < 500 && runs().size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    daemon->kill(SIGTERM);
    daemon->wait();
    auto actedOn = [&](uint16_t port) {
        return "T 签名指令已验证: 127.0.0.1:" + std::to_string(port) + ": key " + keygen.fingerprint(key) +
               " \"admin@test\"\n";
    };
    EXPECT_EQ(test::normalizeLog(daemon->err), actedOn(stopped) + "T " + reloaded() + "T 重放的签名指令: 127.0.0.1:" +
                                                   std::to_string(replayed) + ": \"" + stop + "\"\n" + actedOn(rebooted));
    ASSERT_EQ(runs().size(), 2u);
    EXPECT_EQ(runs()[0].args, (std::vector<std::string>{"shutdown", "-h", "now"}));
    EXPECT_EQ(runs()[1].args, (std::vector<std::string>{"shutdown", "-r", "now"}));
}

}  // namespace

namespace {

class StartOrder : public test::ListenerTest {};

// The CPU time that process `pid` has used, in clock ticks; -1 once it is gone.
long cpuTicks(pid_t pid)
{
    std::string stat = test::readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t end = stat.rfind(") ");
    if (end == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(end + 2));
    std::string field;
    long ticks = 0;
    for (int i = 0; i < 13 && fields >> field; ++i)
        if (i == 11 || i == 12)  // utime, stime
            ticks += std::stol(field);
    return ticks;
}

// Two runs that overlap: the second started while the first holds the port, and slow to start
// (30,001 keyed lines to read). It is held in that read while the first acts on a stop and is
// ended; then the second gets the port. Its start is read once it holds the port, so the same
// stop, sent to it, falls before its start (or in its blackout) and is refused: acted on once.
TEST_F(StartOrder, OverlappingRunsActOnACommandOnce)
{
    std::string why;
    if (!test::SshKeygen::available(&why))
        GTEST_SKIP() << why;
    test::SshKeygen keygen(dir);
    test::DaemonClock clock(dir);
    std::string key = keygen.makeKey("admin");
    std::string publicKey = test::readFile(key + ".pub");
    publicKey = publicKey.substr(0, publicKey.find('\n'));
    test::writeFile(senders, "127.0.0.1 " + publicKey + "\n");
    std::string list = "127.0.0.1 " + publicKey + "\n";
    for (int i = 0; i < 30000; ++i)  // each line its own comment, so each key is read afresh
        list += "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) +
                " " + publicKey + " c" + std::to_string(i) + "\n";
    std::string longList = dir / "senders.long";
    test::writeFile(longList, list);

    const int64_t t = std::time(nullptr) - 60;
    clock.set(t);
    auto first = start(env(clock.env()));
    std::vector<std::string> slow{"PATH=" + bin, "FAKE_SHUTDOWN_RECORD=" + record, "UDP_POWERD_SENDERS_FILE=" + longList};
    for (const std::string& entry : clock.env())
        slow.push_back(entry);
    test::Child second(test::daemonArgv({}), slow);
    // Held once it is well into its list, which it reads before it binds.
    for (int i = 0; i < 10000 && cpuTicks(second.pid()) < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    second.kill(SIGSTOP);

    std::string line = "stop " + std::to_string(t + 10) + " 127.0.0.1";
    std::string payload = test::signedPayload(line, keygen.sign(key, line));
    clock.set(t + 10);
    test::sendDatagram("127.0.0.1", "127.0.0.1", payload);
    ASSERT_TRUE(first->waitForOutput(test::kPowerOff)) << first->err;
    for (int i = 0; i < 500 && runs().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    first->kill(SIGTERM);
    first->wait();

    second.kill(SIGCONT);
    ASSERT_TRUE(second.waitForOutput(test::kStarted, 1, 30000)) << second.err;
    uint16_t port = test::sendDatagram("127.0.0.1", "127.0.0.1", payload);
    std::string refused = "签名时间在本次启动后5秒内: 127.0.0.1:" + std::to_string(port) + ": signed 0 s after this run started";
    EXPECT_TRUE(second.waitForError(refused)) << second.err;
    second.kill(SIGTERM);
    second.wait();
    EXPECT_EQ(second.out.find(test::kPowerOff), std::string::npos) << second.out;
    EXPECT_EQ(runs().size(), 1u);
}

}  // namespace

namespace {

namespace fs = std::filesystem;

// The daemon's monotonic clock, which its delays are counted on, as the test sets it: it stands
// still until moved, so that what the daemon does is decided by the test, not by how fast the
// machine happens to be (tests/clock_shim.c).
class Monotonic {
public:
    explicit Monotonic(const test::TempDir& dir) : file_(dir / "monotonic") { set(1'000'000); }
    std::vector<std::string> env() const { return {std::string("LD_PRELOAD=") + CLOCK_SHIM, "FAKE_MONOTONIC=" + file_}; }
    void advance(int64_t ms)
    {
        set(now_ + ms);
    }

private:
    void set(int64_t ms)
    {
        now_ = ms;
        test::writeFile(file_ + ".new", "@" + std::to_string(ms));
        std::rename((file_ + ".new").c_str(), file_.c_str());  // whole: never read half-written
    }
    std::string file_;
    int64_t now_ = 0;
};

// Until the daemon sleeps in its wait: it has then taken every change that the watch had for
// it, since a readable watch would not let it sleep.
bool waitIdle(pid_t pid)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    for (int i = 0; i < 5000; ++i) {
        std::string stat = test::readFile(proc + "/stat");
        std::string call = test::readFile(proc + "/syscall");
        bool waiting = call.starts_with(std::to_string(SYS_poll) + " ") || call.starts_with(std::to_string(SYS_ppoll) + " ");
        if (stat.find(") S ") != std::string::npos && waiting)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

class PathReload : public test::ListenerTest {
protected:
    std::vector<std::string> envFor(const std::string& file) const
    {
        std::vector<std::string> entries{"PATH=" + bin, "FAKE_SHUTDOWN_RECORD=" + record, "UDP_POWERD_SENDERS_FILE=" + file};
        for (const std::string& entry : clock.env())
            entries.push_back(entry);
        return entries;
    }

    // One datagram, and the daemon's entry for it, which the log must show next.
    void expectEntry(test::Child& daemon, const std::string& from, const std::string& word, bool permitted)
    {
        uint16_t port = test::sendDatagram(from, "127.0.0.1", word);
        std::string entry = permitted ? "未知指令: " + word + "\n" : "未授权的发送方: " + from + ":" + std::to_string(port) + "\n";
        ASSERT_TRUE(daemon.waitForError(entry, 1, 5000)) << daemon.err;
        log += "T " + entry;
    }

    Monotonic clock{dir};
    std::string log;
};

// What the senders path names is changed in every way that a directory, a symlink or the file
// on the way can change. Each time the list becomes what the path names now, with its entry;
// and the watch follows on: the file it names now, edited in place, is read again.
TEST_F(PathReload, FollowsThePathNotTheFile)
{
    const std::string root = dir / "case";
    auto mkdirs = [](const std::string& path) { fs::create_directories(path); };
    auto link = [](const std::string& target, const std::string& at) {
        // As ln -sfn does: a new link beside it, renamed over it.
        fs::create_symlink(target, at + ".new");
        fs::rename(at + ".new", at);
    };
    struct Case {
        const char* how;
        std::string path;             // the senders file, as named to the daemon
        std::function<void()> setUp;  // the path names a list of 127.0.0.1
        std::function<void()> change; // then one of 127.0.0.2
    };
    const Case cases[] = {
        {"its directory renamed away and made again", root + "/conf/senders",
         [&] { mkdirs(root + "/conf"); test::writeFile(root + "/conf/senders", "127.0.0.1\n"); },
         [&] {
             fs::rename(root + "/conf", root + "/conf.old");
             mkdirs(root + "/conf");
             test::writeFile(root + "/conf/senders", "127.0.0.2\n");
         }},
        {"its directory removed and made again", root + "/conf/senders",
         [&] { mkdirs(root + "/conf"); test::writeFile(root + "/conf/senders", "127.0.0.1\n"); },
         [&] {
             fs::remove_all(root + "/conf");
             mkdirs(root + "/conf");
             test::writeFile(root + "/conf/senders", "127.0.0.2\n");
         }},
        {"its directory exchanged with another (renameat2 RENAME_EXCHANGE)", root + "/conf/senders",
         [&] {
             mkdirs(root + "/conf");
             mkdirs(root + "/conf.new");
             test::writeFile(root + "/conf/senders", "127.0.0.1\n");
             test::writeFile(root + "/conf.new/senders", "127.0.0.2\n");
         },
         [&] {
             ASSERT_EQ(renameat2(AT_FDCWD, (root + "/conf.new").c_str(), AT_FDCWD, (root + "/conf").c_str(), RENAME_EXCHANGE), 0);
         }},
        {"a directory further up renamed away and made again", root + "/etc/conf/senders",
         [&] { mkdirs(root + "/etc/conf"); test::writeFile(root + "/etc/conf/senders", "127.0.0.1\n"); },
         [&] {
             fs::rename(root + "/etc", root + "/etc.old");
             mkdirs(root + "/etc/conf");
             test::writeFile(root + "/etc/conf/senders", "127.0.0.2\n");
         }},
        {"a symlinked directory repointed", root + "/conf/senders",
         [&] {
             mkdirs(root + "/a");
             mkdirs(root + "/b");
             test::writeFile(root + "/a/senders", "127.0.0.1\n");
             test::writeFile(root + "/b/senders", "127.0.0.2\n");
             fs::create_symlink("a", root + "/conf");
         },
         [&] { link("b", root + "/conf"); }},
        {"a symlinked directory's link repointed, two links on the way", root + "/conf/senders",
         [&] {
             mkdirs(root + "/a");
             mkdirs(root + "/b");
             test::writeFile(root + "/a/senders", "127.0.0.1\n");
             test::writeFile(root + "/b/senders", "127.0.0.2\n");
             fs::create_symlink("a", root + "/current");
             fs::create_symlink(root + "/current", root + "/conf");
         },
         [&] { link("b", root + "/current"); }},
        {"a symlinked file's target edited in place", root + "/conf/senders",
         [&] {
             mkdirs(root + "/conf");
             mkdirs(root + "/real");
             test::writeFile(root + "/real/senders", "127.0.0.1\n");
             fs::create_symlink("../real/senders", root + "/conf/senders");
         },
         [&] { test::writeFile(root + "/real/senders", "127.0.0.2\n"); }},
        {"a symlinked file's target replaced by rename", root + "/conf/senders",
         [&] {
             mkdirs(root + "/conf");
             mkdirs(root + "/real");
             test::writeFile(root + "/real/senders", "127.0.0.1\n");
             fs::create_symlink("../real/senders", root + "/conf/senders");
         },
         [&] {
             test::writeFile(root + "/real/senders.new", "127.0.0.2\n");
             fs::rename(root + "/real/senders.new", root + "/real/senders");
         }},
        {"a symlinked file repointed", root + "/conf/senders",
         [&] {
             mkdirs(root + "/conf");
             test::writeFile(root + "/conf/one", "127.0.0.1\n");
             test::writeFile(root + "/conf/two", "127.0.0.2\n");
             fs::create_symlink("one", root + "/conf/senders");
         },
         [&] { link("two", root + "/conf/senders"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        fs::remove_all(root);
        c.setUp();
        log.clear();
        auto daemon = start(envFor(c.path));
        expectEntry(*daemon, "127.0.0.1", "before", true);
        ASSERT_TRUE(waitIdle(daemon->pid()));

        c.change();
        // Each change seen, and its read due: the daemon's clock moved past the quiet time.
        ASSERT_TRUE(waitIdle(daemon->pid()));
        clock.advance(1000);
        std::string reloaded = "已重新读取授权发送方: " + c.path + "\n";
        ASSERT_TRUE(daemon->waitForError(reloaded, 1, 5000)) << daemon->err;
        log += "T " + reloaded;
        expectEntry(*daemon, "127.0.0.1", "old", false);
        expectEntry(*daemon, "127.0.0.2", "new", true);

        // The file that the path names now, edited in place through it.
        ASSERT_TRUE(waitIdle(daemon->pid()));
        FILE* file = std::fopen(c.path.c_str(), "a");
        ASSERT_NE(file, nullptr);
        std::fputs("127.0.0.3\n", file);
        std::fclose(file);
        ASSERT_TRUE(waitIdle(daemon->pid()));
        clock.advance(1000);
        ASSERT_TRUE(daemon->waitForError(reloaded, 2, 5000)) << daemon->err;
        log += "T " + reloaded;
        expectEntry(*daemon, "127.0.0.3", "edited", true);

        daemon->kill(SIGTERM);
        daemon->wait();
        EXPECT_EQ(test::normalizeLog(daemon->err), log);
    }
    EXPECT_TRUE(runs().empty());
}

}  // namespace

namespace {

// In-place edits of two writes each, with a touch between them, at 1, 10, 100 and 1,000 edits a
// second of the daemon's clock: P (127.0.0.1) is bound to a key in every complete version, and
// its unsigned stop is sent after each write and each step of the clock. A half-written
// version that became the list would act on it. Each version lists 127.0.0.3 too, which the
// list at the start does not; the last version is read once the edits stop.
TEST_F(PathReload, NeverAHalfWrittenVersion)
{
    std::string why;
    if (!test::SshKeygen::available(&why))
        GTEST_SKIP() << why;
    test::SshKeygen keygen(dir);
    std::string key = test::readFile(keygen.makeKey("p") + ".pub");
    key = key.substr(0, key.find('\n'));
    struct Case {
        const char* how;
        int perSecond;
        std::string first, second;  // the two writes of an edit; the version number goes first
        size_t reads;               // the versions read: those followed by 150 ms of quiet
    };
    const int kEdits = 10;
    const Case cases[] = {
        {"1 edit a second", 1, "127.0.0.3\n127.0.0.1", " " + key + "\n", kEdits},
        {"10 edits a second", 10, "127.0.0.3\n127.0.0.1", " " + key + "\n", 1},
        {"100 edits a second", 100, "127.0.0.3\n127.0.0.1", " " + key + "\n", 1},
        {"1,000 edits a second", 1000, "127.0.0.3\n127.0.0.1", " " + key + "\n", 1},
        // Written in the order of the shipped example: the line that binds everyone to a key last.
        {"a cut before a trailing * line", 100, "127.0.0.3\n127.0.0.1\n::1\n", "* " + key + "\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        test::writeFile(senders, "127.0.0.1 " + key + "\n");
        log.clear();
        auto daemon = start(envFor(senders));
        int stops = 0;
        auto unsignedStop = [&] {
            uint16_t port = test::sendDatagram("127.0.0.1", "127.0.0.1", "stop");
            std::string refused = "未签名的指令: 127.0.0.1:" + std::to_string(port) + "\n";
            ASSERT_TRUE(daemon->waitUntil(
                [&] { return daemon->err.find(refused) != std::string::npos || daemon->out.find(test::kPowerOff) != std::string::npos; },
                5000));
            ++stops;
        };
        for (int edit = 1; edit <= kEdits; ++edit) {
            // The time between edits; a read that is due by now is made before the datagram.
            clock.advance(1000 / c.perSecond);
            unsignedStop();
            int fd = ::open(senders.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            std::string first = "# version " + std::to_string(edit) + "\n" + c.first;
            ASSERT_EQ(write(fd, first.data(), first.size()), static_cast<ssize_t>(first.size()));
            ASSERT_EQ(utimensat(AT_FDCWD, senders.c_str(), nullptr, 0), 0);  // touch
            ASSERT_TRUE(waitIdle(daemon->pid()));
            unsignedStop();
            ASSERT_EQ(write(fd, c.second.data(), c.second.size()), static_cast<ssize_t>(c.second.size()));
            close(fd);
            ASSERT_TRUE(waitIdle(daemon->pid()));
            unsignedStop();
        }
        clock.advance(1000);
        uint16_t port = test::sendDatagram("127.0.0.3", "127.0.0.1", "last");
        std::string from = "127.0.0.3:" + std::to_string(port);
        // Plain: an unknown word; bound to the key of "*": not signed; left out: not permitted.
        ASSERT_TRUE(daemon->waitUntil(
            [&] { return daemon->err.find(from) != std::string::npos || daemon->err.find("未知指令: last\n") != std::string::npos; },
            5000));
        daemon->kill(SIGTERM);
        daemon->wait();
        EXPECT_EQ(daemon->out.find(test::kPowerOff), std::string::npos);
        EXPECT_EQ(stops, 3 * kEdits);
        EXPECT_EQ(daemon->err.find("未授权的发送方: " + from), std::string::npos) << "the last version was not read";
        EXPECT_EQ(count(daemon->err, "已重新读取授权发送方: " + senders + "\n"), c.reads);
        EXPECT_EQ(count(daemon->err, "重新读取授权发送方失败"), 0u) << daemon->err;
    }
    EXPECT_TRUE(runs().empty());
}

}  // namespace

namespace {

// The compiled-in default file, which the daemon reads when UDP_POWERD_SENDERS_FILE names none,
// is followed as a named one is: its directory missing at start (nobody permitted) and made
// later, then renamed away and made again. In a mount namespace of the test's own, with a tmpfs
// over the nearest directory above it that exists, so that the host's files are not touched.
TEST_F(PathReload, TheDefaultFileIsFollowedToo)
{
    const fs::path file = UDP_POWERD_SENDERS_PATH;
    const fs::path directory = file.parent_path();
    fs::path mountPoint = directory.parent_path();
    while (!fs::exists(mountPoint))
        mountPoint = mountPoint.parent_path();
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "mode=0755") != 0)
        GTEST_SKIP() << "no mount namespace with a tmpfs over " << mountPoint << ": " << std::strerror(errno);
    std::vector<std::string> environment{"PATH=" + bin, "FAKE_SHUTDOWN_RECORD=" + record};
    for (const std::string& entry : clock.env())
        environment.push_back(entry);
    auto daemon = start(environment);
    expectEntry(*daemon, "127.0.0.1", "nobody", false);

    const std::string reloaded = "已重新读取授权发送方: " + file.string() + "\n";
    struct Step {
        const char* how;
        std::function<void()> change;
        std::string permitted, refused;
    };
    const Step steps[] = {
        {"its directory made, with the file",
         [&] {
             fs::create_directories(directory);
             test::writeFile(file, "127.0.0.1\n");
         },
         "127.0.0.1", "127.0.0.2"},
        {"its directory renamed away and made again",
         [&] {
             fs::rename(directory, directory.string() + ".old");
             fs::create_directories(directory);
             test::writeFile(file, "127.0.0.2\n");
         },
         "127.0.0.2", "127.0.0.1"},
    };
    int round = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.how);
        ++round;
        ASSERT_TRUE(waitIdle(daemon->pid()));
        step.change();
        ASSERT_TRUE(waitIdle(daemon->pid()));
        clock.advance(1000);
        ASSERT_TRUE(daemon->waitForError(reloaded, round, 5000)) << daemon->err;
        log += "T " + reloaded;
        expectEntry(*daemon, step.permitted, "w" + std::to_string(round), true);
        expectEntry(*daemon, step.refused, "r" + std::to_string(round), false);
    }
    daemon->kill(SIGTERM);
    daemon->wait();
    EXPECT_EQ(test::normalizeLog(daemon->err), log);
    EXPECT_TRUE(runs().empty());
}

}  // namespace

namespace {

// A read is taken only when the file did not change while it was made. A long list (30,000
// keyed lines, new, so each key is checked) that names P plainly is being read when it is
// replaced by rename with the next version, which binds P to a key again: the daemon, held in
// that read meanwhile, drops it, and reads the next version once that is quiet. P's unsigned
// stop, sent in between, meets the list before both.
TEST_F(PathReload, AReadDuringAChangeIsDropped)
{
    std::string why;
    if (!test::SshKeygen::available(&why))
        GTEST_SKIP() << why;
    test::SshKeygen keygen(dir);
    std::string key = test::readFile(keygen.makeKey("p") + ".pub");
    key = key.substr(0, key.find('\n'));
    auto replace = [&](const std::string& content) {
        test::writeFile(senders + ".new", content);
        ASSERT_EQ(std::rename((senders + ".new").c_str(), senders.c_str()), 0);
    };
    test::writeFile(senders, "127.0.0.1 " + key + "\n");
    auto daemon = start(envFor(senders));
    auto unsignedStop = [&] {
        uint16_t port = test::sendDatagram("127.0.0.1", "127.0.0.1", "stop");
        std::string refused = "未签名的指令: 127.0.0.1:" + std::to_string(port) + "\n";
        ASSERT_TRUE(daemon->waitUntil(
            [&] { return daemon->err.find(refused) != std::string::npos || daemon->out.find(test::kPowerOff) != std::string::npos; },
            5000));
        log += "T " + refused;
    };
    unsignedStop();

    std::string longList;
    for (int i = 0; i < 30000; ++i)
        longList += "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) +
                    " " + key + " c" + std::to_string(i) + "\n";
    ASSERT_TRUE(waitIdle(daemon->pid()));
    replace(longList + "127.0.0.1\n");
    ASSERT_TRUE(waitIdle(daemon->pid()));
    clock.advance(1000);
    // Held while it reads: running, outside its wait, before any entry of the read.
    const std::string proc = "/proc/" + std::to_string(daemon->pid());
    bool reading = false;
    for (int i = 0; i < 5000 && !reading; ++i) {
        std::string call = test::readFile(proc + "/syscall");
        reading = test::readFile(proc + "/stat").find(") R ") != std::string::npos && call.starts_with("running");
        if (!reading)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(reading);
    daemon->kill(SIGSTOP);
    bool stopped = false;
    for (int i = 0; i < 1000 && !stopped; ++i) {
        stopped = test::readFile(proc + "/stat").find(") T ") != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(stopped);
    replace("127.0.0.1 " + key + "\n127.0.0.3\n");
    daemon->kill(SIGCONT);

    ASSERT_TRUE(waitIdle(daemon->pid()));
    unsignedStop();
    clock.advance(1000);
    const std::string reloaded = "已重新读取授权发送方: " + senders + "\n";
    ASSERT_TRUE(daemon->waitForError(reloaded, 1, 5000)) << daemon->err;
    log += "T " + reloaded;
    expectEntry(*daemon, "127.0.0.3", "next", true);
    unsignedStop();
    daemon->kill(SIGTERM);
    daemon->wait();
    EXPECT_EQ(test::normalizeLog(daemon->err), log);
    EXPECT_TRUE(runs().empty());
}

}  // namespace
