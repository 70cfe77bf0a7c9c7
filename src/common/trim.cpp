// Unicode white space trimming of a command text read as UTF-8.
#include "trim.h"

#include <array>

namespace {

// The UTF-8 encodings of the 25 code points of the Unicode White_Space property. Matching these
// byte strings at either end is the same as decoding: every byte after the first of a
// multi-byte encoding is a continuation byte, so the sequence cannot start inside another
// character, and a lone byte such as 0xA0 or 0x85 matches nothing.
constexpr std::array<std::string_view, 25> kSpaces = {
    "\t", "\n", "\v", "\f", "\r", " ",
    "\xC2\x85",                                          // U+0085
    "\xC2\xA0",                                          // U+00A0
    "\xE1\x9A\x80",                                      // U+1680
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",      // U+2000 to U+200A
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8",                                      // U+2028
    "\xE2\x80\xA9",                                      // U+2029
    "\xE2\x80\xAF",                                      // U+202F
    "\xE2\x81\x9F",                                      // U+205F
    "\xE3\x80\x80",                                      // U+3000
};

bool isAsciiSpace(unsigned char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The length of the white space that `text` starts with, or 0. Every multi-byte encoding in the
// table starts with a byte of 0xC2 or above, so other bytes are decided without it.
size_t leadingSpace(std::string_view text)
{
    auto first = static_cast<unsigned char>(text.front());
    if (first < 0xC2)
        return isAsciiSpace(first) ? 1 : 0;
    for (std::string_view space : kSpaces)
        if (space.size() > 1 && text.starts_with(space))
            return space.size();
    return 0;
}

// The same at the end, where a multi-byte encoding ends in a continuation byte (0x80 to 0xBF).
size_t trailingSpace(std::string_view text)
{
    auto last = static_cast<unsigned char>(text.back());
    if (last < 0x80 || last > 0xBF)
        return isAsciiSpace(last) ? 1 : 0;
    for (std::string_view space : kSpaces)
        if (space.size() > 1 && text.ends_with(space))
            return space.size();
    return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view text)
{
    for (size_t n; !text.empty() && (n = leadingSpace(text)) > 0;)
        text.remove_prefix(n);
    for (size_t n; !text.empty() && (n = trailingSpace(text)) > 0;)
        text.remove_suffix(n);
    return text;
}
