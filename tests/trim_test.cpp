// Trimming a command text to its command word.
#include "trim.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    const char* name;
    std::string_view text;
    std::string_view word;
};

const Case kCases[] = {
    {"blanks and line feed", "  stop\n", "stop"},
    {"tab, CR LF", "\treboot\r\n", "reboot"},
    {"ideographic spaces", "\xE3\x80\x80reboot\xE3\x80\x80", "reboot"},
    {"UTF-8 no-break space", "stop\xC2\xA0", "stop"},
    {"lone 0xA0 stays", "stop\xA0", "stop\xA0"},
    {"UTF-8 next line", "\xC2\x85stop\xC2\x85", "stop"},
    {"lone 0x85 stays", "\x85stop", "\x85stop"},
    {"inner space stays", " stop now ", "stop now"},
    {"inner line feed stays", "sto\np", "sto\np"},
    {"every kind of space", "\t\n\v\f\r \xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8"
                            "\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9Fx\xE3\x80\x80",
     "x"},
    {"empty", "", ""},
    {"white space only", " \t\xE3\x80\x80\n", ""},
    {"not white space: NUL", std::string_view("\0stop", 5), std::string_view("\0stop", 5)},
    {"not white space: U+180E, U+200B, U+FEFF", "\xE1\xA0\x8E\xE2\x80\x8B\xEF\xBB\xBF", "\xE1\xA0\x8E\xE2\x80\x8B\xEF\xBB\xBF"},
    {"truncated U+3000 stays", "stop\xE3\x80", "stop\xE3\x80"},
    {"invalid byte stops trimming", " \xFF stop", "\xFF stop"},
    {"capitals untouched", " STOP ", "STOP"},
};

TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly)
{
    for (const Case& c : kCases)
        EXPECT_EQ(trimSpace(c.text), c.word) << c.name;
}

}  // namespace
