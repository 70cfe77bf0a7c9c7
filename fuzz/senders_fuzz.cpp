// libFuzzer harness for the permitted-senders file: any content into the parser.
//
// Properties:
// - the parse succeeds exactly when every line, less its comment and surrounding blanks, is
//   empty or an address; a failure names the first bad line, and its text is one line;
// - after a successful parse every listed address is permitted, from any port and zone, over
//   IPv6 and (for IPv4 and mapped addresses) over IPv4; a neighbouring address that is not
//   listed is not; a sender of another family or a too short address never is.
#include <algorithm>
#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <vector>

#include "check.h"
#include "senders.h"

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

bool isV4Mapped(const in6_addr& a)
{
    static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(a.s6_addr, kPrefix, sizeof kPrefix) == 0;
}

bool permitsV6(const Senders& senders, const in6_addr& a, uint16_t port, uint32_t scope)
{
    sockaddr_storage s{};
    auto& in6 = reinterpret_cast<sockaddr_in6&>(s);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    in6.sin6_scope_id = scope;
    in6.sin6_addr = a;
    bool permitted = senders.permits(s, sizeof in6);
    FUZZ_CHECK(!senders.permits(s, sizeof in6 - 1));  // too short for its family
    return permitted;
}

bool permitsV4(const Senders& senders, const in6_addr& mapped, uint16_t port)
{
    sockaddr_storage s{};
    auto& in = reinterpret_cast<sockaddr_in&>(s);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    std::memcpy(&in.sin_addr, &mapped.s6_addr[12], 4);
    bool permitted = senders.permits(s, sizeof in);
    FUZZ_CHECK(!senders.permits(s, sizeof in - 1));
    return permitted;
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

    std::vector<in6_addr> listed;
    std::optional<size_t> firstBad;
    for (const Line& line : entries(content)) {
        std::optional<in6_addr> a = address(line.entry);
        if (!a) {
            firstBad = line.number;
            break;
        }
        listed.push_back(*a);
    }

    if (firstBad) {
        FUZZ_CHECK(!parsed.ok());
        const std::string& failure = parsed.failure();
        std::string prefix = std::string(kFile) + ":" + std::to_string(*firstBad) + ": invalid IP address \"";
        FUZZ_CHECK(failure.starts_with(prefix));
        FUZZ_CHECK(failure.ends_with("\"") || failure.ends_with("\"..."));
        FUZZ_CHECK(std::none_of(failure.begin(), failure.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
        }));
        return 0;
    }

    FUZZ_CHECK(parsed.ok());
    const Senders& senders = parsed.value();
    FUZZ_CHECK(senders.empty() == listed.empty());
    uint16_t port = size > 0 ? static_cast<uint16_t>(data[0] << 8 | data[size - 1]) : 0;
    uint32_t scope = static_cast<uint32_t>(size);
    std::vector<in6_addr> sorted = listed;
    std::sort(sorted.begin(), sorted.end(), less);
    for (const in6_addr& a : listed) {
        FUZZ_CHECK(permitsV6(senders, a, port, scope));
        if (isV4Mapped(a))
            FUZZ_CHECK(permitsV4(senders, a, port));
        in6_addr neighbour = a;
        neighbour.s6_addr[15] ^= 1;
        bool isListed = std::binary_search(sorted.begin(), sorted.end(), neighbour, less);
        FUZZ_CHECK(permitsV6(senders, neighbour, port, scope) == isListed);
        if (isV4Mapped(neighbour))
            FUZZ_CHECK(permitsV4(senders, neighbour, port) == isListed);
    }

    sockaddr_storage other{};
    other.ss_family = AF_UNIX;
    FUZZ_CHECK(!senders.permits(other, sizeof other));
    return 0;
}
