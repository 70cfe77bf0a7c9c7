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
