// Texts for error numbers and signals.
#include "errtext.h"

#include <cerrno>
#include <csignal>
#include <gtest/gtest.h>

// Pins the wording of errorText and signalText for known, unknown and out-of-range numbers.
// Descriptions start in lower case unless the first word is an abbreviation, so "RFS" and "CPU"
// keep their capitals, and numbers without a description become "errno N" or "signal N".
TEST(ErrorText, LowerCaseFirstLetterUnlessAbbreviation)
{
    EXPECT_EQ(errorText(EACCES), "permission denied");
    EXPECT_EQ(errorText(ENOENT), "no such file or directory");
    EXPECT_EQ(errorText(ENOEXEC), "exec format error");
    EXPECT_EQ(errorText(EADDRINUSE), "address already in use");
    EXPECT_EQ(errorText(EIO), "input/output error");
    EXPECT_EQ(errorText(EREMOTEIO), "remote I/O error");
    EXPECT_EQ(errorText(EDOTDOT), "RFS specific error");
    EXPECT_EQ(errorText(ENOCSI), "no CSI structure available");
}

TEST(ErrorText, NumberWithoutDescription)
{
    // 0x7fff is 32767: the fallback prints decimal, and a negative number keeps its sign.
    EXPECT_EQ(errorText(0x7fff), "errno 32767");
    EXPECT_EQ(errorText(-1), "errno -1");
    EXPECT_EQ(errorText(41), "errno 41");  // a hole in Linux's numbering
}

TEST(SignalText, NamesAndNumbers)
{
    EXPECT_EQ(signalText(SIGHUP), "hangup");
    EXPECT_EQ(signalText(SIGKILL), "killed");
    EXPECT_EQ(signalText(SIGTERM), "terminated");
    EXPECT_EQ(signalText(SIGTRAP), "trace/breakpoint trap");
    EXPECT_EQ(signalText(SIGXCPU), "CPU time limit exceeded");
    EXPECT_EQ(signalText(SIGIO), "I/O possible");
    EXPECT_EQ(signalText(SIGSYS), "bad system call");
    EXPECT_EQ(signalText(32), "signal 32");
    // SIGRTMIN is a run-time value in glibc, so the expected number is computed here.
    EXPECT_EQ(signalText(SIGRTMIN + 1), "signal " + std::to_string(SIGRTMIN + 1));
    EXPECT_EQ(signalText(0), "signal 0");
}
