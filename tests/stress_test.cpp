// Fault and load tests: the built daemon in a private network namespace with a fake shutdown on
// PATH, under thousands of random datagrams, floods while a power action runs, stop and continue
// signals, closed or stuck standard streams and hostile permitted-senders files.
#include <algorithm>
#include <bit>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "listener_fixture.h"
#include "support.h"
#include "trim.h"

namespace {

using test::kPowerOff;
using test::kRestart;
using test::kStarted;
using test::received;

using Clock = std::chrono::steady_clock;

const std::string kUnknown = "未知指令: ";
const std::string kReceiveFailed = "接收数据失败";
const std::string kLoopback = "127.0.0.1";
constexpr size_t kReceiveBuffer = 1024;  // the daemon's receive buffer: the rest of a datagram is lost
constexpr size_t kStampWidth = 19;       // "YYYY/MM/DD HH:MM:SS"
constexpr int kDeadlineMs = 30000;       // generous: a loaded machine must not fail a test


bool exited(int status, int code)
{
    return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Where two long texts first differ, with a little of each around it; empty when equal. Keeps a
// failure's report readable where the texts run to megabytes.
std::string firstDifference(const std::string& actual, const std::string& expected)
{
    if (actual == expected)
        return "";
    size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at])
        ++at;
    size_t from = at < 40 ? 0 : at - 40;
    std::ostringstream report;
    report << "differ at byte " << at << " of " << actual.size() << " (expected " << expected.size()
           << ")\n  actual:   " << testing::PrintToString(actual.substr(from, 120))
           << "\n  expected: " << testing::PrintToString(expected.substr(from, 120));
    return report.str();
}

// One field of /proc/PID/status in kB, or -1.
long statusKiB(pid_t pid, const std::string& field)
{
    std::istringstream status(test::readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field + ":"))
            return std::atol(line.c_str() + field.size() + 1);
    }
    return -1;
}

// The process state letter from /proc/PID/stat ('S' sleeping, 'T' stopped, ...).
char processState(pid_t pid)
{
    std::string stat = test::readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}

bool waitForState(pid_t pid, char state)
{
    for (int i = 0; i < kDeadlineMs / 5; ++i) {
        if (processState(pid) == state)
            return true;
        sleepMs(5);
    }
    return false;
}

uint64_t seedFor(uint64_t fixed)
{
    // The seed is fixed so a failure repeats; STRESS_SEED tries another.
    const char* chosen = std::getenv("STRESS_SEED");
    return chosen != nullptr && *chosen != '\0' ? std::strtoull(chosen, nullptr, 0) : fixed;
}

class Stress : public test::ListenerTest {
protected:
    std::unique_ptr<test::Child> start(const std::vector<std::string>& environment, const test::Start& how = {})
    {
        return ListenerTest::start(environment, how, kDeadlineMs);
    }

    // Sends `payload` from 127.0.0.1 and waits for the entry of that unknown word.
    static bool answers(test::Child& daemon, const std::string& word)
    {
        test::sendDatagram(kLoopback, kLoopback, word);
        return daemon.waitForError(kUnknown + word + "\n", 1, kDeadlineMs);
    }

    void fillTheLog(bool nonBlocking);

    // Waits until the fake utility has recorded `count` runs; it records itself before it sleeps.
    bool waitForRuns(size_t count) const
    {
        for (int i = 0; i < kDeadlineMs / 5; ++i) {
            if (runs().size() >= count)
                return true;
            sleepMs(5);
        }
        return false;
    }
};

// ---- random datagrams ----------------------------------------------------------------------

// A payload of random bytes, mostly short; one in two is made of pieces that exercise the
// trimming (ASCII and Unicode white space, line feeds, NUL, broken UTF-8) rather than uniform bytes.
std::string randomPayload(std::mt19937_64& rng)
{
    auto between = [&](size_t low, size_t high) { return std::uniform_int_distribution<size_t>(low, high)(rng); };
    size_t kind = between(0, 99);
    size_t size = kind < 60 ? between(0, 32) : kind < 85 ? between(33, 1100) : kind < 95 ? between(1101, 8192)
                                                                                          : between(8193, 65507);
    std::string payload;
    payload.reserve(size + 8);
    if (between(0, 1) == 0) {
        while (payload.size() < size)
            payload += static_cast<char>(between(0, 255));
        return payload;
    }
    static const std::string kPieces[] = {"a",  "Z",    "9",        "stop",     " ",        "\t",       "\n",
                                          "\r", "\v",   "\f",       "\x85",     "\xc2\x85", "\xc2\xa0", "\xe3\x80\x80",
                                          "\xe2\x80\xa8", std::string(1, '\0'), "\xff", "\xc2", "\xf0\x9f\x98\x80", "#"};
    while (payload.size() < size)
        payload += kPieces[between(0, std::size(kPieces) - 1)];
    payload.resize(size);  // may cut a sequence in two, as the receive buffer may
    return payload;
}

// What a datagram costs in the socket's receive queue on loopback, roughly and from above: the
// kernel charges the buffer it allocated, a power of two, plus its own bookkeeping.
size_t queueCost(size_t size)
{
    return std::bit_ceil(size + 512) + 1024;
}

TEST_F(Stress, RandomDatagrams)
{
    const uint64_t seed = seedFor(20240501);
    SCOPED_TRACE("seed " + std::to_string(seed) + " (set STRESS_SEED to try another)");
    std::mt19937_64 rng(seed);

    // The edges first, then random ones; none may be a command word, which would run the fake.
    std::vector<std::string> payloads;
    for (size_t size : {0, 1, 1023, 1024, 1025, 65507})
        payloads.push_back(std::string(size, 'q'));
    while (payloads.size() < 3000) {
        std::string payload = randomPayload(rng);
        std::string_view word = trimSpace(std::string_view(payload).substr(0, kReceiveBuffer));
        if (word != "stop" && word != "shutdown" && word != "reboot")
            payloads.push_back(std::move(payload));
    }

    auto daemon = start(env());
    std::string out = kStarted, log;
    size_t errBytes = 0;
    // Batches that the receive queue holds even if the daemon took none in the meantime (the
    // kernel drops a datagram that does not fit): each batch is waited for before the next.
    constexpr size_t kBatchBudget = 96 * 1024;
    size_t batches = 0, bytes = 0;
    for (size_t next = 0; next < payloads.size(); ++batches) {
        size_t first = next, budget = 0;
        while (next < payloads.size() && next - first < 64 &&
               (next == first || budget + queueCost(payloads[next].size()) <= kBatchBudget)) {
            const std::string& payload = payloads[next++];
            budget += queueCost(payload.size());
            bytes += payload.size();
            uint16_t port = test::sendDatagram(kLoopback, kLoopback, payload);
            std::string shown = payload.substr(0, kReceiveBuffer);
            std::string message = kUnknown + std::string(trimSpace(shown)) + "\n";
            out += received(kLoopback + ":" + std::to_string(port), shown);
            log += "T " + message;
            errBytes += kStampWidth + 1 + message.size();
        }
        // Sizes, not searches: the expected texts run to megabytes.
        bool done = daemon->waitUntil(
            [&] { return daemon->out.size() >= out.size() && daemon->err.size() >= errBytes; }, kDeadlineMs);
        ASSERT_TRUE(done) << "datagrams " << first << " to " << next - 1 << " not all shown\n"
                          << firstDifference(daemon->out, out);
    }
    std::cout << payloads.size() << " datagrams of " << bytes << " bytes in " << batches << " batches\n";
    // Alive at the end.
    uint16_t port = test::sendDatagram(kLoopback, kLoopback, "still alive");
    out += received(kLoopback + ":" + std::to_string(port), "still alive");
    log += "T " + kUnknown + "still alive\n";
    EXPECT_TRUE(daemon->waitForError(kUnknown + "still alive\n", 1, kDeadlineMs));
    daemon->kill(SIGTERM);
    int status = daemon->wait(kDeadlineMs);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;

    EXPECT_EQ(firstDifference(daemon->out, out), "");
    EXPECT_EQ(firstDifference(test::normalizeLog(daemon->err), log), "");
    EXPECT_TRUE(runs().empty());
}

// ---- a flood while a power action runs ------------------------------------------------------

TEST_F(Stress, FloodWhileThePowerActionRuns)
{
    constexpr int kSleepMs = 1500;
    auto daemon = start(env({"FAKE_SHUTDOWN_SLEEP_MS=" + std::to_string(kSleepMs)}));

    // One flood: "reboot", then `count` numbered datagrams while the fake sleeps, more than the
    // receive queue holds. Gives the numbers handled, in the order handled.
    auto flood = [&](int round, int count) {
        std::vector<int> handled;
        size_t before = runs().size();
        test::sendDatagram(kLoopback, kLoopback, "reboot");
        EXPECT_TRUE(waitForRuns(before + 1));  // from here the daemon waits for the fake
        auto begun = Clock::now();
        std::string prefix = "f" + std::to_string(round) + "-";
        for (int i = 0; i < count; ++i)
            test::sendDatagram(kLoopback, kLoopback, prefix + std::to_string(i));
        auto sending = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun).count();

        // Markers until one comes through: everything queued before it has then been handled.
        bool through = false;
        for (int m = 0; m < 300 && !through; ++m) {
            std::string marker = prefix + "end" + std::to_string(m);
            test::sendDatagram(kLoopback, kLoopback, marker);
            through = daemon->waitForError(kUnknown + marker + "\n", 1, 100);
        }
        EXPECT_TRUE(through) << "the daemon did not come back after the flood";

        std::istringstream lines(test::normalizeLog(daemon->err));
        std::string line, entry = "T " + kUnknown + prefix;
        while (std::getline(lines, line)) {
            if (line.starts_with(entry) && line.find("end") == std::string::npos)
                handled.push_back(std::atoi(line.c_str() + entry.size()));
        }
        // Each handled datagram in order: from the first, without going back.
        EXPECT_FALSE(handled.empty());
        if (!handled.empty()) {
            EXPECT_EQ(handled.front(), 0);
        }
        EXPECT_TRUE(std::is_sorted(handled.begin(), handled.end()) &&
                    std::adjacent_find(handled.begin(), handled.end()) == handled.end());
        // Sent while the daemon still waited (with room for a slow start of the fake): the queue
        // holds a prefix of the flood and the rest was dropped by the kernel.
        if (sending < kSleepMs - 500 && !handled.empty()) {
            EXPECT_LT(handled.size(), static_cast<size_t>(count));
            EXPECT_EQ(handled.back() + 1, static_cast<int>(handled.size()));
        }
        std::cout << "flood " << round << ": " << count << " sent in " << sending << " ms, " << handled.size()
                  << " handled\n";
        return handled;
    };

    flood(1, 2000);
    long first = statusKiB(daemon->pid(), "VmHWM");
    flood(2, 6000);
    long second = statusKiB(daemon->pid(), "VmHWM");
    std::cout << "VmHWM after the first flood " << first << " kB, after the second " << second << " kB\n";
    ASSERT_GT(first, 0);
#ifndef UDP_POWERD_SANITIZED  // the sanitizers' quarantine holds freed memory on purpose
    EXPECT_LE(second - first, 256) << "the high-water mark grows with the datagrams";
#endif
    EXPECT_TRUE(answers(*daemon, "alive"));
    EXPECT_EQ(daemon->err.find(kReceiveFailed), std::string::npos);
    EXPECT_EQ(daemon->err.find("重启失败"), std::string::npos);
    EXPECT_EQ(runs().size(), 2u);
    daemon->kill(SIGTERM);
    daemon->wait(kDeadlineMs);
}

// ---- stop and continue ----------------------------------------------------------------------

TEST_F(Stress, StopAndContinue)
{
    auto daemon = start(env({"FAKE_SHUTDOWN_SLEEP_MS=400"}));
    pid_t pid = daemon->pid();
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        daemon->kill(SIGSTOP);
        ASSERT_TRUE(waitForState(pid, 'T'));
        // Half the rounds find a datagram waiting when they go on, half wait for one afterwards.
        std::string word = "r" + std::to_string(round);
        if (round % 2 == 1)
            test::sendDatagram(kLoopback, kLoopback, word);
        daemon->kill(SIGWINCH);  // ignored by default, so it interrupts nothing
        daemon->kill(SIGCONT);
        if (round % 2 == 0) {
            ASSERT_TRUE(waitForState(pid, 'S'));
            test::sendDatagram(kLoopback, kLoopback, word);
        }
        ASSERT_TRUE(daemon->waitForError(kUnknown + word + "\n", 1, kDeadlineMs));
    }
    // Stopped and continued while it waits for the utility: the wait goes on, no failure.
    test::sendDatagram(kLoopback, kLoopback, "reboot");
    ASSERT_TRUE(waitForRuns(1));
    daemon->kill(SIGSTOP);
    ASSERT_TRUE(waitForState(pid, 'T'));
    sleepMs(50);
    daemon->kill(SIGCONT);
    EXPECT_TRUE(answers(*daemon, "after"));

    daemon->kill(SIGTERM);
    daemon->wait(kDeadlineMs);
    std::string log;
    for (int round = 0; round < 20; ++round)
        log += "T " + kUnknown + "r" + std::to_string(round) + "\n";
    EXPECT_EQ(test::normalizeLog(daemon->err), log + "T " + kUnknown + "after\n");  // no receive failure
    EXPECT_EQ(runs().size(), 1u);
}

// ---- standard streams -----------------------------------------------------------------------

TEST_F(Stress, ClosedStandardStreams)
{
    const std::vector<int> cases[] = {{0}, {1}, {2}, {0, 1, 2}};
    for (const std::vector<int>& closed : cases) {
        std::string name;
        for (int fd : closed)
            name += std::to_string(fd);
        SCOPED_TRACE("closed " + name);
        std::filesystem::remove(record);
        bool outClosed = std::find(closed.begin(), closed.end(), 1) != closed.end();
        bool errClosed = std::find(closed.begin(), closed.end(), 2) != closed.end();

        test::Child daemon(test::daemonArgv({}), env(), {.closed = closed});
        // Without a console to watch, its readiness shows as port 8822 (hex 2276) bound.
        auto bound = [] {
            return (test::readFile("/proc/net/udp6") + test::readFile("/proc/net/udp")).find(":2276 ") != std::string::npos;
        };
        bool up = false;
        for (int i = 0; i < kDeadlineMs / 5 && !up; ++i) {
            up = outClosed ? bound() : daemon.waitForOutput(kStarted, 1, 5);
            if (!up)
                sleepMs(5);
        }
        ASSERT_TRUE(up) << "never started";
        uint16_t unknown = test::sendDatagram(kLoopback, kLoopback, "x");
        uint16_t stop = test::sendDatagram(kLoopback, kLoopback, "stop");
        ASSERT_TRUE(waitForRuns(1));
        for (int fd : closed)
            EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(daemon.pid()) + "/fd/" + std::to_string(fd)),
                      "/dev/null");
        daemon.kill(SIGTERM);
        int status = daemon.wait(kDeadlineMs);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
        std::string from = kLoopback + ":";
        EXPECT_EQ(daemon.out, outClosed ? "" : kStarted + received(from + std::to_string(unknown), "x") +
                                                   received(from + std::to_string(stop), "stop") + kPowerOff);
        EXPECT_EQ(test::normalizeLog(daemon.err), errClosed ? "" : "T " + kUnknown + "x\n");
        ASSERT_EQ(runs().size(), 1u);
        EXPECT_EQ(runs()[0].args, (std::vector<std::string>{"shutdown", "-h", "now"}));
        EXPECT_EQ(runs()[0].fds, (std::vector<std::string>{"0 /dev/null", "1 /dev/null", "2 /dev/null"}));
    }
}

TEST_F(Stress, StdoutReaderGone)
{
    // Its first console line meets the broken pipe, whatever the signal's inherited state.
    const test::Start cases[] = {
        {.stdoutReaderGone = true},
        {.ignored = {SIGPIPE}, .stdoutReaderGone = true},
        {.blocked = {SIGPIPE}, .stdoutReaderGone = true},
    };
    for (const test::Start& how : cases) {
        SCOPED_TRACE(how.ignored.empty() ? (how.blocked.empty() ? "default" : "blocked") : "ignored");
        test::Run run = test::runDaemon({}, env(), how);
        EXPECT_TRUE(run.status >= 0 && WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGPIPE) << run.status;
        EXPECT_EQ(run.err, "");
    }
}

// Entries of many sizes, five times what a 4096-byte pipe holds, sent at once while nobody reads
// the diagnostic log; then everything is read. The datagrams fit in the receive queue, so none is
// lost while the daemon is stuck.
void Stress::fillTheLog(bool nonBlocking)
{
    auto daemon = start(env(), {.stderrPipeSize = 4096, .nonBlockingStderr = nonBlocking});
    constexpr int kCount = 60;
    std::string out = kStarted, log;
    size_t errBytes = 0;
    for (int i = 0; i < kCount; ++i) {
        std::string word = "seq" + std::to_string(i) + "-" + std::string(static_cast<size_t>(i * 97 % 600), 'p');
        uint16_t port = test::sendDatagram(kLoopback, kLoopback, word);
        std::string message = kUnknown + word + "\n";
        out += received(kLoopback + ":" + std::to_string(port), word);
        log += "T " + message;
        errBytes += kStampWidth + 1 + message.size();
    }
    if (nonBlocking) {
        sleepMs(300);  // where it waits is its own affair; it must just not give up on an entry
    } else {
        // It blocks in a write (write or writev) to the diagnostic log, and stays there across a
        // stop and continue.
        std::string syscall = "/proc/" + std::to_string(daemon->pid()) + "/syscall";
        auto blocked = [&] {
            std::string now = test::readFile(syscall);
            return now.starts_with(std::to_string(SYS_write) + " 0x2 ") ||
                   now.starts_with(std::to_string(SYS_writev) + " 0x2 ");
        };
        bool stuck = false;
        for (int i = 0; i < 1000 && !stuck; ++i) {
            stuck = blocked();
            if (!stuck)
                sleepMs(10);
        }
        EXPECT_TRUE(stuck) << test::readFile(syscall);
        daemon->kill(SIGSTOP);
        ASSERT_TRUE(waitForState(daemon->pid(), 'T'));
        daemon->kill(SIGCONT);
        sleepMs(100);
        EXPECT_TRUE(blocked()) << test::readFile(syscall);
    }

    EXPECT_TRUE(daemon->waitUntil([&] { return daemon->out.size() >= out.size() && daemon->err.size() >= errBytes; },
                                  kDeadlineMs));
    daemon->kill(SIGTERM);
    daemon->wait(kDeadlineMs);
    EXPECT_EQ(daemon->out, out);
    // Every entry whole, in order, each on a line of its own with its own time stamp.
    EXPECT_EQ(firstDifference(test::normalizeLog(daemon->err), log), "");
}

TEST_F(Stress, StderrOnAFullPipe)
{
    fillTheLog(false);
}

// Whoever started the daemon may have left the shared descriptor non-blocking: a full pipe then
// refuses a write with EAGAIN, and an entry given up on would be lost.
TEST_F(Stress, StderrOnAFullNonBlockingPipe)
{
    fillTheLog(true);
}

// ---- the permitted-senders file -------------------------------------------------------------

// A bad line as the daemon's failure shows it: quoted, bytes outside printable ASCII escaped, cut
// after 80 bytes.
std::string shownLine(std::string_view text)
{
    std::string out = "\"";
    for (char c : text.substr(0, 80)) {
        auto byte = static_cast<unsigned char>(c);
        char escape[8];
        snprintf(escape, sizeof escape, "\\x%02x", byte);
        out += c == '"' || c == '\\' ? std::string{'\\', c} : byte < 0x20 || byte >= 0x7f ? escape : std::string{c};
    }
    return out + "\"" + (text.size() > 80 ? "..." : "");
}

// The failure for the first line that holds something besides a comment, given that no line
// holds an address; empty when there is none.
std::string firstBadLine(std::string_view content, const std::string& file)
{
    for (size_t number = 1; !content.empty(); ++number) {
        size_t newline = content.find('\n');
        std::string_view line = content.substr(0, newline).substr(0, content.substr(0, newline).find('#'));
        content.remove_prefix(newline == std::string_view::npos ? content.size() : newline + 1);
        size_t first = line.find_first_not_of(" \t\r\v\f");
        if (first != std::string_view::npos) {
            line = line.substr(first, line.find_last_not_of(" \t\r\v\f") - first + 1);
            line = line.substr(0, line.find_first_of(" \t\r\v\f"));  // the pattern; a key may follow
            line = line.substr(0, line.find(','));                  // its first item
            if (line == "*")
                return "";  // any sender, a line of its own kind: not this oracle's to judge
            if (line.find('/') != std::string_view::npos)
                return file + ":" + std::to_string(number) + ": invalid prefix " + shownLine(line) +
                       ": no IP address before the slash";
            return file + ":" + std::to_string(number) + ": invalid IP address " + shownLine(line);
        }
    }
    return "";
}

TEST_F(Stress, SendersFiles)
{
    const std::string fatal = "T 读取授权发送方失败: ";
    const std::string mib(1 << 20, 'a');
    test::writeFile(dir / "regular", "127.0.0.1\n");
    test::writeFile(dir / "sparse", "");
    ASSERT_EQ(truncate((dir / "sparse").c_str(), (16 << 20) + 1), 0);  // a hole, all NUL bytes
    enum Outcome { kFatal, kNobody, kLoopbackOnly };
    struct Case {
        std::string name;
        std::string file;
        std::string content;  // written to `file` unless empty
        Outcome outcome;
        std::string log = "";  // for kFatal
    };
    const std::vector<Case> cases = {
        {"a directory", dir.path(), "", kFatal, fatal + dir.path() + ": not a regular file\n"},
        // Root reads a file whatever its mode; reading another process's memory at address 0 fails.
        {"unreadable", "/proc/self/mem", "", kFatal, fatal + "read /proc/self/mem: input/output error\n"},
        {"endless", "/dev/zero", "", kFatal, fatal + "/dev/zero: not a regular file\n"},
        {"over 16 MiB", dir / "sparse", "", kFatal, fatal + "read " + (dir / "sparse") + ": file too large\n"},
        {"beneath a file", dir / "regular/x", "", kFatal, fatal + "open " + (dir / "regular/x") + ": not a directory\n"},
        {"a long line", dir / "long", mib + "\n127.0.0.1\n", kFatal,
         fatal + (dir / "long") + ":1: invalid IP address \"" + std::string(80, 'a') + "\"...\n"},
        {"a long bad last line", dir / "tail", "127.0.0.1\n\n" + mib, kFatal,
         fatal + (dir / "tail") + ":3: invalid IP address \"" + std::string(80, 'a') + "\"...\n"},
        {"empty", dir / "empty", "", kNobody},
        {"comments only", dir / "comments", "# nobody\n\n   # yet\n#" + mib + "\n", kNobody},
        {"a long comment", dir / "comment", "#" + mib + "\n127.0.0.1 # " + mib + "\n", kLoopbackOnly},
        {"a long indent", dir / "indent", std::string(1 << 20, ' ') + "127.0.0.1" + std::string(1 << 16, '\t'),
         kLoopbackOnly},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.content.empty() || c.outcome != kFatal)
            test::writeFile(c.file, c.content);
        std::vector<std::string> environment = {"PATH=" + bin, "FAKE_SHUTDOWN_RECORD=" + record,
                                                "UDP_POWERD_SENDERS_FILE=" + c.file};
        if (c.outcome == kFatal) {
            test::Run run = test::runDaemon({}, environment);
            EXPECT_TRUE(exited(run.status, 1)) << run.status;
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(test::normalizeLog(run.err), c.log + test::checkHint(c.file));
            continue;
        }
        auto daemon = start(environment);
        uint16_t port = test::sendDatagram(kLoopback, kLoopback, "x");
        std::string answer = c.outcome == kNobody ? "未授权的发送方: " + kLoopback + ":" + std::to_string(port) + "\n"
                                                  : kUnknown + "x\n";
        EXPECT_TRUE(daemon->waitForError(answer, 1, kDeadlineMs));
        daemon->kill(SIGTERM);
        int status = daemon->wait(kDeadlineMs);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
        EXPECT_EQ(test::normalizeLog(daemon->err).find("未授权"), c.outcome == kNobody ? 2 : std::string::npos);
    }

    // Random bytes, NUL among them: a fatal entry naming the first bad line, never a crash.
    const uint64_t seed = seedFor(7);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    for (int i = 0; i < 20; ++i) {
        std::string content(std::uniform_int_distribution<size_t>(1, 1 << 16)(rng), '\0');
        for (char& byte : content)
            byte = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng));
        std::string file = dir / ("binary" + std::to_string(i));
        test::writeFile(file, content);
        std::string expected = firstBadLine(content, file);
        if (expected.empty())
            continue;  // every line blank or a comment: an empty set, as above
        test::Run run = test::runDaemon({}, {"PATH=" + bin, "UDP_POWERD_SENDERS_FILE=" + file});
        EXPECT_TRUE(exited(run.status, 1)) << file << " " << run.status;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(test::normalizeLog(run.err), fatal + expected + "\n" + test::checkHint(file)) << file;
    }
    EXPECT_TRUE(runs().empty());
}

}  // namespace
