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

// What a host says, as the sender shows it: printable text and valid UTF-8 as they are; what
// could drive a terminal or pass for other text escaped byte by byte.
TEST(EscapedText, ShowsOnlyWhatCannotDriveATerminal)
{
    struct Case {
        std::string_view in, out;
    };
    const Case cases[] = {
        {"exit status 1", "exit status 1"},
        {"", ""},
        {"执行失败 ü", "执行失败 ü"},
        {"a\\b", "a\\\\b"},
        // An OSC 52 clipboard write, a cleared screen, a line overwritten.
        {"\x1b]52;c;aGk=\x07\x1b[2J\x1b[1A\r\x1b[Kfake ok", "\\x1b]52;c;aGk=\\x07\\x1b[2J\\x1b[1A\\x0d\\x1b[Kfake ok"},
        {"tab\there\nline", "tab\\x09here\\x0aline"},
        {"\x7f", "\\x7f"},
        {"\xc2\x9b" "31m", "\\xc2\\x9b" "31m"},  // C1 CSI, as UTF-8
        {"\xe2\x80\xae" "txt.exe", "\\xe2\\x80\\xae" "txt.exe"},  // U+202E right-to-left override
        {"\xe2\x81\xa6", "\\xe2\\x81\\xa6"},  // U+2066
        // Not UTF-8: a lone continuation byte, a cut sequence, an overlong form, a surrogate, past U+10FFFF.
        {"\x80", "\\x80"},
        {"\xe6\x89", "\\xe6\\x89"},
        {"\xc0\xaf", "\\xc0\\xaf"},
        {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},  // U+1F600, valid
        {std::string_view("a\0b", 3), "a\\x00b"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(escapedText(c.in), c.out) << quotedText(c.in);
}
