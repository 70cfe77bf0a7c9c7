// One-shot mode end to end: the built daemon runs with a fake shutdown on PATH.
#include <csignal>
#include <ctime>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

#include "support.h"

namespace {

const std::string kPowerOff = "正在执行关机操作...\n";
const std::string kRestart = "正在执行重启操作...\n";
const std::vector<std::string> kHalt = {"shutdown", "-h", "now"};
const std::vector<std::string> kReboot = {"shutdown", "-r", "now"};

bool exitedZero(int status)
{
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class OneShot : public ::testing::Test {
protected:
    std::vector<std::string> env(const std::vector<std::string>& extra = {}) const
    {
        std::vector<std::string> entries{"PATH=" + bin, "FAKE_SHUTDOWN_RECORD=" + record};
        entries.insert(entries.end(), extra.begin(), extra.end());
        return entries;
    }

    // Runs the daemon with `args` and the fake's record emptied first.
    test::Run run(const std::vector<std::string>& args, const std::vector<std::string>& environment,
                  const test::Start& start = {})
    {
        std::filesystem::remove(record);
        return test::runDaemon(args, environment, start);
    }

    std::vector<std::vector<std::string>> fakeArgs() const
    {
        std::vector<std::vector<std::string>> all;
        for (const test::FakeRun& run : test::readFakeRuns(record))
            all.push_back(run.args);
        return all;
    }

    test::TempDir dir;
    std::string bin = test::makeFakeBin(dir);
    std::string record = dir / "record";
};

TEST_F(OneShot, CommandWords)
{
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::string log;
        std::vector<std::vector<std::string>> runs;
    };
    const Case cases[] = {
        {{"stop"}, kPowerOff, "", {kHalt}},
        {{"shutdown"}, kPowerOff, "", {kHalt}},
        {{"  stop\n"}, kPowerOff, "", {kHalt}},
        {{"\treboot\r\n"}, kRestart, "", {kReboot}},
        {{"\xE3\x80\x80reboot\xE3\x80\x80"}, kRestart, "", {kReboot}},
        {{"stop\xC2\xA0"}, kPowerOff, "", {kHalt}},
        {{"stop", "now"}, kPowerOff, "", {kHalt}},
        {{"Stop"}, "", "T 未知指令: Stop\n", {}},
        {{"STOP"}, "", "T 未知指令: STOP\n", {}},
        {{"REBOOT"}, "", "T 未知指令: REBOOT\n", {}},
        {{"stop now"}, "", "T 未知指令: stop now\n", {}},
        {{""}, "", "T 未知指令: \n", {}},
        {{" \t\xE3\x80\x80 "}, "", "T 未知指令: \n", {}},
        {{"sto\np"}, "", "T 未知指令: sto\np\n", {}},
        {{"stop\xA0"}, "", "T 未知指令: stop\xA0\n", {}},
        {{"-h"}, "", "T 未知指令: -h\n", {}},
    };
    for (const Case& c : cases) {
        test::Run result = run(c.args, env());
        EXPECT_TRUE(exitedZero(result.status)) << c.args[0];
        EXPECT_EQ(result.out, c.out) << c.args[0];
        EXPECT_EQ(test::normalizeLog(result.err), c.log) << c.args[0];
        EXPECT_EQ(fakeArgs(), c.runs) << c.args[0];
    }
}

TEST_F(OneShot, FailedUtility)
{
    struct Case {
        const char* word;
        const char* how;
        std::string out;
        std::string log;
    };
    const Case cases[] = {
        {"stop", "FAKE_SHUTDOWN_EXIT=1", kPowerOff, "T 关机失败: exit status 1\n"},
        {"reboot", "FAKE_SHUTDOWN_EXIT=1", kRestart, "T 重启失败: exit status 1\n"},
        {"shutdown", "FAKE_SHUTDOWN_EXIT=255", kPowerOff, "T 关机失败: exit status 255\n"},
        {"reboot", "FAKE_SHUTDOWN_SIGNAL=15", kRestart, "T 重启失败: signal: terminated\n"},
        {"stop", "FAKE_SHUTDOWN_SIGNAL=9", kPowerOff, "T 关机失败: signal: killed\n"},
    };
    for (const Case& c : cases) {
        test::Run result = run({c.word}, env({c.how}));
        EXPECT_TRUE(exitedZero(result.status)) << c.how;
        EXPECT_EQ(result.out, c.out) << c.how;
        EXPECT_EQ(test::normalizeLog(result.err), c.log) << c.how;
        EXPECT_EQ(fakeArgs().size(), 1u) << c.how;
    }
}

// A parent that ignores SIGCHLD must not let the kernel reap the utility before the daemon
// waits for it: its exit status, success included, is what the action reports.
TEST_F(OneShot, InheritedIgnoredChildSignal)
{
    const std::pair<const char*, std::string> cases[] = {
        {"FAKE_SHUTDOWN_EXIT=0", ""},
        {"FAKE_SHUTDOWN_EXIT=3", "T 关机失败: exit status 3\n"},
    };
    for (const auto& [how, log] : cases) {
        test::Run result = run({"stop"}, env({how}), {.ignored = {SIGCHLD}});
        EXPECT_TRUE(exitedZero(result.status)) << how;
        EXPECT_EQ(result.out, kPowerOff) << how;
        EXPECT_EQ(test::normalizeLog(result.err), log) << how;
        EXPECT_EQ(fakeArgs().size(), 1u) << how;
    }
}

TEST_F(OneShot, UtilityNotRunnable)
{
    // A shutdown lies in the working directory, where it must never be run from.
    std::filesystem::create_directories(dir / "cwd");
    std::filesystem::copy_file(bin + "/shutdown", dir / "cwd/shutdown");
    std::filesystem::create_directories(dir / "bad");
    test::writeFile(dir / "bad/shutdown", "neither ELF nor script\n", 0755);
    const std::string notFound = "T 关机失败: exec: \"shutdown\": executable file not found in $PATH\n";
    const std::string relative =
        "T 关机失败: exec: \"shutdown\": cannot run executable found relative to current directory\n";
    const std::string record = "FAKE_SHUTDOWN_RECORD=" + this->record;
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{record}, notFound},
        {{"PATH=", record}, notFound},
        {{"PATH=:", record}, relative},
        {{"PATH=/nonexistent:", record}, relative},
        {{"PATH=:/nonexistent", record}, relative},
        {{"PATH=" + (dir / "bad") + ":" + bin, record},
         "T 关机失败: fork/exec " + (dir / "bad/shutdown") + ": exec format error\n"},
    };
    for (const auto& [environment, log] : cases) {
        test::Run result = run({"stop"}, environment, {.cwd = dir / "cwd"});
        EXPECT_TRUE(exitedZero(result.status)) << environment[0];
        EXPECT_EQ(result.out, kPowerOff) << environment[0];
        EXPECT_EQ(test::normalizeLog(result.err), log) << environment[0];
        EXPECT_TRUE(fakeArgs().empty()) << environment[0];
    }
}

TEST_F(OneShot, PassesOverDirectoriesAndNonExecutables)
{
    std::filesystem::create_directories(dir / "isdir/shutdown");
    std::filesystem::create_directories(dir / "noexec");
    std::filesystem::copy_file(bin + "/shutdown", dir / "noexec/shutdown");
    chmod((dir / "noexec/shutdown").c_str(), 0644);
    std::filesystem::create_directories(dir / "link");
    std::filesystem::create_symlink(FAKE_SHUTDOWN, dir / "link/shutdown");

    test::Run result = run({"reboot"}, {"PATH=" + (dir / "isdir") + ":" + (dir / "noexec") + ":" + (dir / "link"),
                                        "FAKE_SHUTDOWN_RECORD=" + record});
    EXPECT_TRUE(exitedZero(result.status));
    EXPECT_EQ(result.out, kRestart);
    EXPECT_EQ(result.err, "");
    // The symbolic link leads to a file of another name; the utility still sees its bare name.
    EXPECT_EQ(fakeArgs(), std::vector<std::vector<std::string>>{kReboot});
}

TEST_F(OneShot, WhatTheUtilityInherits)
{
    // The second PATH must lose to the first. It holds a second fake, so that a daemon that kept
    // the wrong one runs nothing real and the record shows which file ran.
    std::string wrong = test::makeFakeBin(dir, "wrong");
    std::vector<std::string> environment = {"", "PATH=" + bin, "FAKE_SHUTDOWN_RECORD=" + record, "DUP=first",
                                            "", "DUP=second", "EMPTY=", "PATH=" + wrong, "TZ=JST-9"};
    test::Start start{.ignored = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGUSR2, SIGCHLD},
                      .blocked = {SIGUSR1, SIGTERM}};
    test::Run result = run({"stop"}, environment, start);
    EXPECT_TRUE(exitedZero(result.status));
    std::vector<test::FakeRun> runs = test::readFakeRuns(record);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].exe, bin + "/shutdown") << "the second PATH was searched";
    EXPECT_EQ(runs[0].env, (std::vector<std::string>{"PATH=" + bin, "FAKE_SHUTDOWN_RECORD=" + record, "DUP=first",
                                                     "EMPTY=", "TZ=JST-9"}));
    EXPECT_EQ(runs[0].fds, (std::vector<std::string>{"0 /dev/null", "1 /dev/null", "2 /dev/null"}));
    // Only a hangup and an interrupt stay ignored; every other signal, glibc's internal 32 and 33
    // among them, starts at its default action.
    EXPECT_EQ(runs[0].ignored, (std::vector<int>{SIGHUP, SIGINT}));
    EXPECT_EQ(runs[0].blocked, (std::vector<int>{SIGUSR1, SIGTERM}));  // the mask of the start
}

TEST_F(OneShot, SignalsWhileTheUtilityRuns)
{
    // Ignored and blocked at start, a termination signal still ends the daemon; an ignored
    // hangup or interrupt stays ignored.
    test::Start start{.ignored = {SIGHUP, SIGINT, SIGTERM}, .blocked = {SIGHUP, SIGINT, SIGTERM}};
    std::filesystem::remove(record);
    test::Child daemon(test::daemonArgv({"stop"}), env({"FAKE_SHUTDOWN_SLEEP_MS=1500"}), start);
    for (int i = 0; i < 500 && test::readFakeRuns(record).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<test::FakeRun> runs = test::readFakeRuns(record);
    ASSERT_EQ(runs.size(), 1u);
    daemon.kill(SIGHUP);
    daemon.kill(SIGINT);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    daemon.kill(SIGTERM);
    int status = daemon.wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(daemon.out, kPowerOff);
    EXPECT_EQ(daemon.err, "");
    kill(runs[0].pid, SIGKILL);  // the fake, orphaned

    // Without the termination signal the hangup and the interrupt change nothing.
    std::filesystem::remove(record);
    test::Child patient(test::daemonArgv({"stop"}), env({"FAKE_SHUTDOWN_SLEEP_MS=300"}), {.ignored = {SIGHUP, SIGINT}});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    patient.kill(SIGHUP);
    patient.kill(SIGINT);
    EXPECT_TRUE(exitedZero(patient.wait()));
}

TEST_F(OneShot, VanishedConsoleReaderEndsItBySigpipe)
{
    test::Run result = run({"stop"}, env(), {.ignored = {SIGPIPE}, .stdoutReaderGone = true});
    EXPECT_TRUE(WIFSIGNALED(result.status) && WTERMSIG(result.status) == SIGPIPE) << result.status;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(fakeArgs().empty());
}

// An entry far larger than the pipe, on a log left non-blocking: each write takes only part of
// it, and the next goes on exactly where the last one stopped.
TEST_F(OneShot, LargeEntryOnASmallNonBlockingPipe)
{
    std::string word(100 * 1024, ' ');  // below the kernel's limit for one argument
    for (size_t i = 0; i < word.size(); ++i)
        word[i] = static_cast<char>('a' + i % 23);  // a misplaced continuation shows in the pattern
    test::Run result = run({word}, env(), {.stderrPipeSize = 4096, .nonBlockingStderr = true});
    EXPECT_TRUE(exitedZero(result.status)) << result.status;
    EXPECT_TRUE(test::normalizeLog(result.err) == "T 未知指令: " + word + "\n") << result.err.size() << " bytes";
}

TEST_F(OneShot, ClosedStandardStreamsAreOpenedOnTheNullDevice)
{
    // With standard input and output closed, the descriptors opened for the utility must not
    // take their place: the log entry still reaches standard error, nothing else breaks.
    test::Run result = run({"stop"}, env({"FAKE_SHUTDOWN_EXIT=3"}), {.closed = {0, 1}});
    EXPECT_TRUE(exitedZero(result.status));
    EXPECT_EQ(test::normalizeLog(result.err), "T 关机失败: exit status 3\n");
    std::vector<test::FakeRun> runs = test::readFakeRuns(record);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].fds, (std::vector<std::string>{"0 /dev/null", "1 /dev/null", "2 /dev/null"}));
}

// The local time of a log entry, against the time taken around the run.
TEST_F(OneShot, TimeZoneOfTheLog)
{
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);  // nobody writes it
    const std::pair<std::string, long> cases[] = {
        {"TZ=" + (dir / "fifo"), 0},  // not a zone file: UTC, and no wait for a writer
        {"TZ=JST-9", 0},  // a POSIX rule, not a zone of the database: UTC, where glibc would say +9
        {"TZ=:JST-9", 0},
        {"TZ=No/Such_Zone", 0},
        {"TZ=", 0},
        {"TZ=Asia/Tokyo", 9 * 3600},
        {"TZ=/usr/share/zoneinfo/Asia/Kolkata", 5 * 3600 + 1800},
    };
    for (const auto& [tz, offset] : cases) {
        if (offset != 0 && !std::filesystem::exists("/usr/share/zoneinfo/Asia/Tokyo"))
            GTEST_SKIP() << "no time-zone database";
        std::time_t before = std::time(nullptr);
        test::Run result = run({"x"}, env({tz}));
        std::time_t after = std::time(nullptr);
        ASSERT_EQ(test::normalizeLog(result.err), "T 未知指令: x\n");
        std::string stamp = result.err.substr(0, 19);
        bool matched = false;
        for (std::time_t t = before; t <= after; ++t) {
            std::time_t local = t + offset;
            std::tm tm{};
            gmtime_r(&local, &tm);
            char text[32];
            std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &tm);
            matched = matched || stamp == text;
        }
        EXPECT_TRUE(matched) << tz << " gave " << stamp;
    }
}

}  // namespace
