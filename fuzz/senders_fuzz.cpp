// libFuzzer harness for the permitted-senders file: any content into the parser.
//
// Properties:
// - a failure's text is one line; it names a line that has an entry, the lines before it parse
//   (or fail only the guard, which judges the plain lines together once all have parsed), and
//   that line alone fails the same way; a failure of the guard names plain lines, and every
//   line alone parses or fails the guard too;
// - after a successful parse every item of every line's pattern (an address, a prefix or "*",
//   read here with inet_pton) is permitted, with keys wherever a line with a key covers it;
//   no line without a key covers all of IPv4 or IPv6;
// - a neighbour of a listed address is permitted exactly when some item covers it.
#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "senders.h"

namespace {

constexpr std::string_view kFile = "/etc/udp-powerd/permitted-senders";
constexpr std::string_view kBlanks = " \t\r\v\f";

struct Line {
    size_t number;
    std::string_view entry;
    size_t start;  // where the line starts in the content
};

std::vector<Line> entries(std::string_view content)
{
    std::vector<Line> out;
    size_t number = 0, at = 0;
    while (at < content.size()) {
        ++number;
        size_t newline = content.find('\n', at);
        std::string_view line = content.substr(at, newline == std::string_view::npos ? newline : newline - at);
        size_t start = at;
        at = newline == std::string_view::npos ? content.size() : newline + 1;
        line = line.substr(0, line.find('#'));
        while (!line.empty() && kBlanks.find(line.front()) != std::string_view::npos)
            line.remove_prefix(1);
        while (!line.empty() && kBlanks.find(line.back()) != std::string_view::npos)
            line.remove_suffix(1);
        if (!line.empty())
            out.push_back({number, line, start});
    }
    return out;
}

struct Prefix {
    in6_addr address{};
    unsigned length = 128;
};

std::optional<in6_addr> address(std::string_view text, bool* v4)
{
    if (text.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::string copy(text);
    in6_addr out{};
    in_addr four{};
    if (inet_pton(AF_INET, copy.c_str(), &four) == 1) {
        out.s6_addr[10] = out.s6_addr[11] = 0xff;
        std::memcpy(&out.s6_addr[12], &four, 4);
        *v4 = true;
        return out;
    }
    *v4 = false;
    if (inet_pton(AF_INET6, copy.c_str(), &out) == 1)
        return out;
    return std::nullopt;
}

// An item as the file's format describes it, read independently of the parser.
std::optional<Prefix> item(std::string_view text)
{
    if (text == "*")
        return Prefix{in6addr_any, 0};
    size_t slash = text.find('/');
    bool v4 = false;
    std::optional<in6_addr> a = address(text.substr(0, slash), &v4);
    if (!a)
        return std::nullopt;
    if (slash == std::string_view::npos)
        return Prefix{*a, 128};
    std::string_view digits = text.substr(slash + 1);
    if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string_view::npos ||
        (digits.size() > 1 && digits[0] == '0'))
        return std::nullopt;
    unsigned length = static_cast<unsigned>(std::stoul(std::string(digits)));
    if (length > (v4 ? 32u : 128u))
        return std::nullopt;
    return Prefix{*a, v4 ? 96 + length : length};
}

bool covers(const Prefix& p, const in6_addr& a)
{
    for (unsigned bit = 0; bit < p.length; ++bit) {
        unsigned char mask = static_cast<unsigned char>(0x80 >> (bit % 8));
        if ((p.address.s6_addr[bit / 8] & mask) != (a.s6_addr[bit / 8] & mask))
            return false;
    }
    return true;
}

// The failure of the guard against a plain list of everybody: "FILE:N[,N...]: " and the quoted
// patterns that it judged, where every other failure names one line and begins with a word.
bool isGuard(const std::string& failure)
{
    std::string_view rest(failure);
    if (!rest.starts_with(std::string(kFile) + ":"))
        return false;
    rest.remove_prefix(kFile.size() + 1);
    size_t end = rest.find_first_not_of("0123456789,");
    return end != 0 && end != std::string_view::npos && rest.substr(end).starts_with(": \"") &&
           rest.ends_with(", unsigned");
}

bool oneLine(const std::string& text)
{
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view content(reinterpret_cast<const char*>(data), size);
    Result<Senders> parsed = Senders::parse(content, kFile);
    std::vector<Line> lines = entries(content);

    if (!parsed.ok()) {
        const std::string& failure = parsed.failure();
        FUZZ_CHECK(oneLine(failure));
        if (isGuard(failure)) {
            // Judged once every line has parsed: each line alone parses, or fails the guard too,
            // and the lines named are plain lines of the file.
            for (const Line& line : lines) {
                Result<Senders> alone = Senders::parse(line.entry, kFile);
                FUZZ_CHECK(alone.ok() || isGuard(alone.failure()));
            }
            std::string_view named = std::string_view(failure).substr(kFile.size() + 1);
            named = named.substr(0, named.find(": "));
            for (size_t comma = 0; comma != std::string_view::npos;) {
                comma = named.find(',');
                std::string number(named.substr(0, comma));
                named.remove_prefix(comma == std::string_view::npos ? named.size() : comma + 1);
                bool plain = false;
                for (const Line& line : lines)
                    plain |= std::to_string(line.number) == number &&
                             line.entry.find_first_of(kBlanks) == std::string_view::npos;
                FUZZ_CHECK(plain);
            }
            return 0;
        }
        const Line* bad = nullptr;
        for (const Line& line : lines)
            if (failure.starts_with(std::string(kFile) + ":" + std::to_string(line.number) + ": "))
                bad = &line;
        FUZZ_CHECK(bad != nullptr);
        // A line is reported at the first one that does not parse; the guard, which judges the
        // plain lines together, only once all of them do.
        Result<Senders> before = Senders::parse(content.substr(0, bad->start), kFile);
        FUZZ_CHECK(before.ok() || isGuard(before.failure()));
        std::string tail = failure.substr(failure.find(": ") + 2);
        Result<Senders> alone = Senders::parse(bad->entry, kFile);
        FUZZ_CHECK(!alone.ok() && alone.failure() == std::string(kFile) + ":1: " + tail);
        return 0;
    }

    const Senders& senders = parsed.value();
    FUZZ_CHECK(senders.empty() == lines.empty());
    std::vector<Prefix> all;
    bool anyKey = false;
    for (const Line& line : lines) {
        size_t blank = line.entry.find_first_of(kBlanks);
        std::string_view pattern = line.entry.substr(0, blank);
        bool keyed = blank != std::string_view::npos;
        anyKey |= keyed;
        for (size_t comma = 0; comma != std::string_view::npos;) {
            comma = pattern.find(',');
            std::optional<Prefix> p = item(pattern.substr(0, comma));
            pattern.remove_prefix(comma == std::string_view::npos ? pattern.size() : comma + 1);
            FUZZ_CHECK(p.has_value());
            in6_addr v4any{};
            v4any.s6_addr[10] = v4any.s6_addr[11] = 0xff;
            FUZZ_CHECK(keyed || !(p->length <= 96 && covers(*p, v4any)));
            const Senders::Entry* entry = senders.find(p->address);
            FUZZ_CHECK(entry != nullptr);
            FUZZ_CHECK(!keyed || !entry->keys.empty());
            all.push_back(*p);
        }
    }
    FUZZ_CHECK(senders.anyKeys() == anyKey);
    for (const Prefix& p : all) {
        in6_addr neighbour = p.address;
        neighbour.s6_addr[15] ^= 1;
        bool covered = false;
        for (const Prefix& q : all)
            covered |= covers(q, neighbour);
        FUZZ_CHECK((senders.find(neighbour) != nullptr) == covered);
    }
    return 0;
}
