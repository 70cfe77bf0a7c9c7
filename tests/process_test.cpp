// Program lookup on the search path, the child's environment and wait-status texts.
#include "process.h"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support.h"

namespace {

// Checks the steps around running a child program: finding it on a search path, preparing its
// environment and turning its wait status into text. The lookup tests work on real files in a
// temporary directory, built afresh for each test, while the others pass literal input straight to
// the function. Paths are cleaned by their text alone, and the lookup results are expected in that
// cleaned form.
TEST(CleanPath, Lexical)
{
    // A ".." removes the name before it, stops at the root, and is kept once a relative path has
    // no names left: in a/b/../../../shutdown two of them cancel b and a, and the third stays.
    const std::pair<const char*, const char*> cases[] = {
        {"/usr//sbin/./shutdown", "/usr/sbin/shutdown"},
        {"/usr/lib/../sbin/shutdown", "/usr/sbin/shutdown"},
        {"/../shutdown", "/shutdown"},
        {"./shutdown", "shutdown"},
        {"a/b/../../../shutdown", "../shutdown"},
        {"../../x", "../../x"},
        {"dir/", "dir"},
        {"/", "/"},
        {"", "."},
        {"a/..", "."},
    };
    for (auto [in, out] : cases)
        EXPECT_EQ(process::cleanPath(in), out) << in;
}

// Each directory holds one kind of candidate named shutdown: a directory, a file without execute
// permission, an executable, a link to that executable, and a link to nothing. A test picks its
// case by the order in which it joins them into a path.
class LookPath : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(dir / "dir/shutdown");
        std::filesystem::create_directories(dir / "plain");
        std::filesystem::create_directories(dir / "exec");
        std::filesystem::create_directories(dir / "link");
        std::filesystem::create_directories(dir / "dangling");
        test::writeFile(dir / "plain/shutdown", "#!/bin/sh\n", 0644);
        test::writeFile(dir / "exec/shutdown", "#!/bin/sh\n", 0755);
        std::filesystem::create_symlink(dir / "exec/shutdown", dir / "link/shutdown");
        std::filesystem::create_symlink(dir / "nowhere", dir / "dangling/shutdown");
    }
    test::TempDir dir;
};

TEST_F(LookPath, FirstQualifyingCandidate)
{
    const std::string d = dir.path();
    // A candidate that does not qualify is passed over and the search goes on to the next entry. A
    // link qualifies through its target, but the result names the link itself.
    const std::pair<std::string, std::string> cases[] = {
        {d + "/dir:" + d + "/exec", d + "/exec/shutdown"},
        {d + "/plain:" + d + "/exec", d + "/exec/shutdown"},
        {d + "/dangling:" + d + "/link", d + "/link/shutdown"},
        {d + "//exec/", d + "/exec/shutdown"},
        {d + "/dir/../exec", d + "/exec/shutdown"},
        {"/nonexistent:" + d + "/exec:/usr/sbin", d + "/exec/shutdown"},
    };
    for (const auto& [path, found] : cases) {
        Result<std::string> result = process::lookPath("shutdown", path.c_str());
        ASSERT_TRUE(result.ok()) << path << ": " << result.failure();
        EXPECT_EQ(result.value(), found) << path;
    }
}

TEST_F(LookPath, Failures)
{
    const std::string notFound = "exec: \"shutdown\": executable file not found in $PATH";
    const std::string relative = "exec: \"shutdown\": cannot run executable found relative to current directory";
    std::filesystem::path cwd = std::filesystem::current_path();
    // The working directory belongs to the whole process, so it is saved before this change and
    // put back after the loop.
    std::filesystem::current_path(dir / "exec");  // a shutdown lies in the working directory
    // An empty path has no entries and finds nothing, but ":" has empty entries, which stand for
    // the working directory. The shutdown found there is refused with its own message.
    const std::pair<const char*, std::string> cases[] = {
        {nullptr, notFound},
        {"", notFound},
        {"/nonexistent", notFound},
        {":", relative},
        {"/nonexistent:", relative},
        {".", relative},
        {"../exec", relative},
    };
    for (const auto& [path, failure] : cases) {
        Result<std::string> result = process::lookPath("shutdown", path);
        ASSERT_FALSE(result.ok()) << (path ? path : "(unset)");
        EXPECT_EQ(result.failure(), failure) << (path ? path : "(unset)");
    }
    std::filesystem::current_path(cwd);
}

TEST(ChildEnvironment, DropsEmptyEntriesAndLaterDuplicates)
{
    // Writable arrays, because the environment is passed as char* pointers. PATH and NOEQUALS
    // occur twice; an empty value, as in EMPTY=, is no reason to drop an entry.
    char a[] = "PATH=/first", b[] = "", c[] = "TZ=UTC", d[] = "PATH=/second", e[] = "EMPTY=", f[] = "NOEQUALS",
         g[] = "NOEQUALS";
    char* envp[] = {a, b, c, d, e, f, g, nullptr};
    std::vector<char*> kept = process::childEnvironment(envp);
    // Four entries and the closing null pointer.
    ASSERT_EQ(kept.size(), 5u);
    EXPECT_STREQ(kept[0], "PATH=/first");
    EXPECT_STREQ(kept[1], "TZ=UTC");
    EXPECT_STREQ(kept[2], "EMPTY=");
    EXPECT_STREQ(kept[3], "NOEQUALS");
    EXPECT_EQ(kept[4], nullptr);
}

TEST(ChildEnvironment, LargeEnvironment)
{
    // 100,000 entries, each name twice with the second value different: the first of each kept,
    // in order. (How the time grows with the size is measured by the benchmark.)
    constexpr int kNames = 50000;
    std::vector<std::string> entries;
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < kNames; ++i)
            entries.push_back("V" + std::to_string(i) + "=" + std::to_string(round));
    // Pointers are taken only once entries is complete, since growing that vector moves its
    // strings and would leave earlier pointers dangling.
    std::vector<char*> envp;
    for (std::string& entry : entries)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<char*> kept = process::childEnvironment(envp.data());
    ASSERT_EQ(kept.size(), kNames + 1u);
    // Compares addresses, not text: the result must point at the caller's own strings, and the
    // first 50,000 are those of round 0.
    for (int i = 0; i < kNames; ++i)
        ASSERT_EQ(kept[i], envp[i]);
    EXPECT_EQ(kept.back(), nullptr);
}

TEST(WaitStatusText, ExitAndSignal)
{
    // A wait status holds the exit code in its second byte, or the signal number in the low seven
    // bits with 0x80 marking a core dump.
    EXPECT_EQ(process::waitStatusText(1 << 8), "exit status 1");
    EXPECT_EQ(process::waitStatusText(255 << 8), "exit status 255");
    EXPECT_EQ(process::waitStatusText(SIGTERM), "signal: terminated");
    EXPECT_EQ(process::waitStatusText(SIGKILL), "signal: killed");
    EXPECT_EQ(process::waitStatusText(SIGABRT | 0x80), "signal: aborted (core dumped)");
    // Real-time signals have no name of their own, so the number is printed; SIGRTMIN may be known
    // only at run time, so the expected text is built here.
    EXPECT_EQ(process::waitStatusText(SIGRTMIN + 2), "signal: signal " + std::to_string(SIGRTMIN + 2));
}

}  // namespace
