// Trimming a command text to its command word.
#include "trim.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Checks trimSpace from two sides. A table of hand-written byte strings covers mixed, inner,
// truncated and invalid input, while a second test builds its input from code point numbers
// through utf8, so a wrong byte in the table can't hide a gap in the set. Both compare the result
// with the exact text that should remain.
struct Case {
    const char* name;
    std::string_view text;
    std::string_view word;
};

// The NUL row gives its length, 5, because a view made from the bare literal would end at the NUL
// and be empty.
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

// Takes code points up to U+FFFF, as three bytes is its longest form. U+0085 gives C2 85, and
// U+3000 gives E3 80 80.
std::string utf8(char32_t c)
{
    if (c < 0x80)
        return {static_cast<char>(c)};
    if (c < 0x800)
        return {static_cast<char>(0xC0 | c >> 6), static_cast<char>(0x80 | (c & 0x3F))};
    return {static_cast<char>(0xE0 | c >> 12), static_cast<char>(0x80 | (c >> 6 & 0x3F)),
            static_cast<char>(0x80 | (c & 0x3F))};
}

// Each code point of the Unicode White_Space property, encoded here from its number, alone at
// either end and at both; and its neighbours, which are not white space and stay.
TEST(TrimSpace, EachWhiteSpaceCodePoint)
{
    std::vector<char32_t> spaces = {0x20, 0x85, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    for (char32_t c = 0x09; c <= 0x0D; ++c)
        spaces.push_back(c);
    for (char32_t c = 0x2000; c <= 0x200A; ++c)
        spaces.push_back(c);
    // 9 listed, 5 from U+0009 to U+000D and 11 from U+2000 to U+200A.
    ASSERT_EQ(spaces.size(), 25u);
    for (char32_t c : spaces) {
        std::string space = utf8(c);
        // The last text is white space only, so it must trim to nothing.
        for (const std::string& text : {space + "stop", "stop" + space, space + "stop" + space, space + space})
            EXPECT_EQ(trimSpace(text), text == space + space ? "" : "stop") << std::hex << "U+" << +c;
    }
    // Many share lead bytes with real spaces: U+0084 is C2 84, next to C2 85, so a match on the
    // lead byte alone fails here.
    for (char32_t c : {0x08, 0x0E, 0x1F, 0x21, 0x84, 0x86, 0x9F, 0xA1, 0x167F, 0x1681, 0x1FFF, 0x200B, 0x2027,
                       0x202A, 0x202E, 0x2030, 0x205E, 0x2060, 0x2FFF, 0x3001}) {
        std::string text = utf8(c) + "stop" + utf8(c);
        EXPECT_EQ(trimSpace(text), text) << std::hex << "U+" << +c;
    }
}

}  // namespace
