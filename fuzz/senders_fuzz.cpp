// libFuzzer harness for the permitted-senders file: any content into the parser.
//
// Properties:
// - the parse succeeds exactly when every line, less its comment and surrounding blanks, is
//   empty, an address, or an address, blanks and a key that the key parser takes; a failure
//   names the first bad line and what is wrong with it, and its text is one line;
// - an address has keys exactly when a line with a key names it;
// - after a successful parse every listed address is permitted (IPv4 in its mapped form, as a
//   sender's address is compared); a neighbouring address that is not listed is not.
#include <algorithm>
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
#include "sshsig.h"

namespace {

constexpr std::string_view kFile = "/etc/udp-powerd/permitted-senders";

struct Line {
    size_t number;
    std::string_view entry;
};

std::vector<Line> entries(std::string_view content)
{
    std::vector<Line> out;
    size_t number = 0;
    while (!content.empty()) {
        ++number;
        size_t newline = content.find('\n');
        std::string_view line = content.substr(0, newline);
        content = newline == std::string_view::npos ? std::string_view{} : content.substr(newline + 1);
        line = line.substr(0, line.find('#'));
        constexpr std::string_view kBlanks = " \t\r\v\f";
        while (!line.empty() && kBlanks.find(line.front()) != std::string_view::npos)
            line.remove_prefix(1);
        while (!line.empty() && kBlanks.find(line.back()) != std::string_view::npos)
            line.remove_suffix(1);
        if (!line.empty())
            out.push_back({number, line});
    }
    return out;
}

std::optional<in6_addr> address(std::string_view entry)
{
    if (entry.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::string text(entry);
    in6_addr out{};
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        out.s6_addr[10] = out.s6_addr[11] = 0xff;
        std::memcpy(&out.s6_addr[12], &v4, 4);
        return out;
    }
    if (inet_pton(AF_INET6, text.c_str(), &out) == 1)
        return out;
    return std::nullopt;
}

bool less(const in6_addr& a, const in6_addr& b)
{
    return std::memcmp(&a, &b, sizeof a) < 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view content(reinterpret_cast<const char*>(data), size);
    Result<Senders> parsed = Senders::parse(content, kFile);

    std::vector<in6_addr> listed, keyed;
    std::optional<size_t> firstBad;
    std::string what;
    for (const Line& line : entries(content)) {
        size_t blank = line.entry.find_first_of(" \t\r\v\f");
        std::optional<in6_addr> a = address(line.entry.substr(0, blank));
        if (!a) {
            firstBad = line.number;
            what = "invalid IP address \"";
            break;
        }
        if (blank != std::string_view::npos) {
            std::string_view key = line.entry.substr(line.entry.find_first_not_of(" \t\r\v\f", blank));
            if (!sshsig::parsePublicKey(key).ok()) {
                firstBad = line.number;
                what = "invalid key \"";
                break;
            }
            keyed.push_back(*a);
        }
        listed.push_back(*a);
    }

    if (firstBad) {
        FUZZ_CHECK(!parsed.ok());
        const std::string& failure = parsed.failure();
        std::string prefix = std::string(kFile) + ":" + std::to_string(*firstBad) + ": " + what;
        FUZZ_CHECK(failure.starts_with(prefix));
        FUZZ_CHECK(std::none_of(failure.begin(), failure.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
        }));
        return 0;
    }

    FUZZ_CHECK(parsed.ok());
    const Senders& senders = parsed.value();
    FUZZ_CHECK(senders.empty() == listed.empty());
    std::vector<in6_addr> sorted = listed;
    std::sort(sorted.begin(), sorted.end(), less);
    std::sort(keyed.begin(), keyed.end(), less);
    FUZZ_CHECK(senders.anyKeys() == !keyed.empty());
    for (const in6_addr& a : listed) {
        const Senders::Entry* entry = senders.find(a);
        FUZZ_CHECK(entry != nullptr);
        FUZZ_CHECK(entry->keys.empty() == !std::binary_search(keyed.begin(), keyed.end(), a, less));
        in6_addr neighbour = a;
        neighbour.s6_addr[15] ^= 1;
        bool isListed = std::binary_search(sorted.begin(), sorted.end(), neighbour, less);
        FUZZ_CHECK((senders.find(neighbour) != nullptr) == isListed);
    }
    return 0;
}
