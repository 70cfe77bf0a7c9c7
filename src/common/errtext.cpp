// Texts for error numbers and signals, and outside texts, as they appear in failure descriptions.
#include "errtext.h"

#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

// glibc's descriptions are capitalised like sentences ("Permission denied"); ours start in lower
// case except where the first word is an abbreviation, which shows as a second capital in it.
std::string lowerFirst(std::string_view description)
{
    std::string text(description);
    std::string_view first = description.substr(0, description.find(' '));
    bool abbreviation = false;
    for (size_t i = 1; i < first.size(); ++i)
        abbreviation = abbreviation || (first[i] >= 'A' && first[i] <= 'Z');
    if (!abbreviation && !text.empty() && text[0] >= 'A' && text[0] <= 'Z')
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

}  // namespace

std::string errorText(int errnum)
{
    if (const char* description = strerrordesc_np(errnum))
        return lowerFirst(description);
    return "errno " + std::to_string(errnum);
}

std::string signalText(int sig)
{
    // Above 31 glibc names real-time signals by number only, or not at all.
    if (sig >= 1 && sig <= 31)
        if (const char* description = sigdescr_np(sig))
            return lowerFirst(description);
    return "signal " + std::to_string(sig);
}

std::string quotedText(std::string_view text)
{
    constexpr size_t kShown = 80;
    std::string out = "\"";
    for (char c : text.substr(0, kShown)) {
        auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte >= 0x7f) {
            char escape[5];
            snprintf(escape, sizeof escape, "\\x%02x", byte);
            out += escape;
        } else {
            out += c;
        }
    }
    out += '"';
    if (text.size() > kShown)
        out += "...";
    return out;
}

namespace {

// The length of the valid UTF-8 sequence at the start of `text` and its code point, or 0: by
// hand, since glibc's decoding follows the locale, and a sender in the C locale would take
// every byte above 0x7F for invalid.
size_t decodeUtf8(std::string_view text, char32_t& point)
{
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char first = byte(0);
    size_t length = first < 0x80 ? 1 : first >= 0xC2 && first <= 0xDF ? 2 : first >= 0xE0 && first <= 0xEF ? 3
                  : first >= 0xF0 && first <= 0xF4 ? 4 : 0;
    if (length == 0 || text.size() < length)
        return 0;
    point = length == 1 ? first : first & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return 0;
        point = point << 6 | (byte(i) & 0x3F);
    }
    // Overlong forms, surrogates and points past U+10FFFF are not UTF-8.
    constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < kLeast[length] || (point >= 0xD800 && point <= 0xDFFF) || point > 0x10FFFF)
        return 0;
    return length;
}

bool shownAsItIs(char32_t point)
{
    if (point < 0x20 || (point >= 0x7F && point < 0xA0))
        return false;
    // The bidirectional formatting characters, which reorder what follows them on screen.
    return !(point == 0x061C || point == 0x200E || point == 0x200F || (point >= 0x202A && point <= 0x202E) ||
             (point >= 0x2066 && point <= 0x2069));
}

}  // namespace

std::string escapedText(std::string_view text)
{
    std::string out;
    while (!text.empty()) {
        char32_t point = 0;
        size_t length = decodeUtf8(text, point);
        if (length > 0 && point == '\\') {
            out += "\\\\";
        } else if (length > 0 && shownAsItIs(point)) {
            out.append(text.substr(0, length));
        } else {
            // An invalid byte alone; a valid character that is not shown, each of its bytes.
            for (unsigned char byte : text.substr(0, length > 0 ? length : 1)) {
                char escape[5];
                snprintf(escape, sizeof escape, "\\x%02x", byte);
                out += escape;
            }
        }
        text.remove_prefix(length > 0 ? length : 1);
    }
    return out;
}
