// libFuzzer harness for the sender-address text: any socket-address bytes and length in.
//
// Properties:
// - an IPv4 or IPv4-mapped address prints as a dotted quad that parses back to its four bytes,
//   with the port in decimal;
// - any other IPv6 address prints in brackets in the canonical form of RFC 5952 (compared with a
//   reference formatter), which parses back to the same 16 bytes and re-formats to itself; the
//   zone is there exactly when the scope id is non-zero and names that interface or its number;
// - an address of another family or too short for its family prints as "?";
// - the console line holds the sender text and the payload unchanged;
// - the sender's address for the senders check is the IPv4 address in its mapped form, or the
//   IPv6 address; a mapped IPv6 sender only with a mapped destination; anything else is refused.
#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>

#include "address.h"
#include "check.h"
#include "origin.h"
#include "output.h"

namespace {

constexpr std::string_view kReceived = "收到来自 %s 的指令: %s\n";

std::string dotted(const uint8_t* b)
{
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
           std::to_string(b[3]);
}

// RFC 5952: lower-case hexadecimal without leading zeros; the longest run of two or more zero
// groups (the first of equal runs) becomes "::".
std::string canonical(const in6_addr& address)
{
    uint16_t groups[8];
    for (int i = 0; i < 8; ++i)
        groups[i] = static_cast<uint16_t>(address.s6_addr[2 * i] << 8 | address.s6_addr[2 * i + 1]);
    int bestStart = -1, bestLength = 1;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && groups[j] == 0)
            ++j;
        if (j - i > bestLength) {
            bestStart = i;
            bestLength = j - i;
        }
        i = j == i ? i + 1 : j;
    }
    std::string out;
    char hex[8];
    for (int i = 0; i < 8; ++i) {
        if (i == bestStart) {
            out += "::";
            i += bestLength - 1;
            continue;
        }
        if (!out.empty() && !out.ends_with(':'))
            out += ':';
        std::snprintf(hex, sizeof hex, "%x", groups[i]);
        out += hex;
    }
    return out;
}

bool isV4Mapped(const in6_addr& a)
{
    static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(a.s6_addr, kPrefix, sizeof kPrefix) == 0;
}

void checkIpv6Text(const in6_addr& address)
{
    std::string text = ipv6Text(address);
    in6_addr back{};
    FUZZ_CHECK(inet_pton(AF_INET6, text.c_str(), &back) == 1);
    FUZZ_CHECK(std::memcmp(&back, &address, sizeof back) == 0);
    FUZZ_CHECK(ipv6Text(back) == text);
    // A mapped address keeps glibc's mixed form "::ffff:a.b.c.d", which RFC 5952 also gives; the
    // sender text never uses it (it prints the dotted quad alone).
    if (!isV4Mapped(address))
        FUZZ_CHECK(text == canonical(address));
}

void checkZone(std::string_view zone, uint32_t scope)
{
    FUZZ_CHECK(!zone.empty());
    if (zone == std::to_string(scope)) {
        char name[IF_NAMESIZE];
        FUZZ_CHECK(if_indextoname(scope, name) == nullptr);
    } else {
        FUZZ_CHECK(if_nametoindex(std::string(zone).c_str()) == scope);
    }
}

void checkAddressText(const sockaddr_storage& address, socklen_t length)
{
    std::string text = addressText(address, length);
    FUZZ_CHECK(!text.empty());
    if (address.ss_family == AF_INET && length >= sizeof(sockaddr_in)) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        const auto* bytes = reinterpret_cast<const uint8_t*>(&in.sin_addr);
        FUZZ_CHECK(text == dotted(bytes) + ":" + std::to_string(ntohs(in.sin_port)));
        in_addr back{};
        FUZZ_CHECK(inet_pton(AF_INET, text.substr(0, text.rfind(':')).c_str(), &back) == 1);
        FUZZ_CHECK(back.s_addr == in.sin_addr.s_addr);
    } else if (address.ss_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        std::string port = ":" + std::to_string(ntohs(in6.sin6_port));
        checkIpv6Text(in6.sin6_addr);
        if (isV4Mapped(in6.sin6_addr)) {
            FUZZ_CHECK(text == dotted(&in6.sin6_addr.s6_addr[12]) + port);
            return;
        }
        FUZZ_CHECK(text.starts_with('[') && text.ends_with("]" + port));
        std::string_view host(text);
        host = host.substr(1, host.size() - port.size() - 2);
        size_t percent = host.find('%');
        FUZZ_CHECK((percent != std::string_view::npos) == (in6.sin6_scope_id != 0));
        if (percent != std::string_view::npos)
            checkZone(host.substr(percent + 1), in6.sin6_scope_id);
        std::string_view bare = host.substr(0, percent);
        FUZZ_CHECK(bare == canonical(in6.sin6_addr));
        in6_addr back{};
        FUZZ_CHECK(inet_pton(AF_INET6, std::string(bare).c_str(), &back) == 1);
        FUZZ_CHECK(std::memcmp(&back, &in6.sin6_addr, sizeof back) == 0);
    } else {
        FUZZ_CHECK(text == "?");
    }
}

void checkSenderAddress(const sockaddr_storage& address, socklen_t length, const std::optional<in6_addr>& destination)
{
    Result<in6_addr> result = senderAddress(address, length, destination);
    if (address.ss_family == AF_INET && length >= sizeof(sockaddr_in)) {
        FUZZ_CHECK(result.ok());
        FUZZ_CHECK(isV4Mapped(result.value()));
        FUZZ_CHECK(std::memcmp(&result.value().s6_addr[12], &reinterpret_cast<const sockaddr_in&>(address).sin_addr, 4) == 0);
    } else if (address.ss_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        const in6_addr& source = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
        bool believable = !isV4Mapped(source) || (destination && isV4Mapped(*destination));
        FUZZ_CHECK(result.ok() == believable);
        if (result.ok())
            FUZZ_CHECK(std::memcmp(&result.value(), &source, sizeof source) == 0);
    } else {
        FUZZ_CHECK(!result.ok());
    }
}

}  // namespace

// Input: a mode byte, a length byte, then the address bytes (the rest is zero).
// Mode (low two bits): 0 makes the family AF_INET, 1 AF_INET6, 2 AF_INET6 with the scope id of
// the next two bits, 0 to 3 (so that real interfaces come up), 3 keeps whatever family the bytes give. In modes 0 to 2 a
// length byte of 128 or more stands for the family's own size.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    unsigned mode = data[0] & 3;
    uint32_t scope = data[0] >> 2 & 3;
    unsigned lengthByte = data[1];
    data += 2;
    size -= 2;

    sockaddr_storage address{};
    size_t taken = size < sizeof address ? size : sizeof address;
    std::memcpy(&address, data, taken);
    std::string_view payload(reinterpret_cast<const char*>(data + taken), size - taken);

    socklen_t length = lengthByte;
    if (mode == 0) {
        address.ss_family = AF_INET;
        if (lengthByte >= 128)
            length = sizeof(sockaddr_in);
    } else if (mode <= 2) {
        address.ss_family = AF_INET6;
        if (lengthByte >= 128)
            length = sizeof(sockaddr_in6);
        if (mode == 2)
            reinterpret_cast<sockaddr_in6&>(address).sin6_scope_id = scope;
    }

    checkAddressText(address, length);
    in6_addr raw{};
    std::memcpy(&raw, data, size < sizeof raw ? size : sizeof raw);
    checkIpv6Text(raw);
    checkSenderAddress(address, length, mode == 3 ? std::nullopt : std::optional<in6_addr>(raw));

    std::string from = addressText(address, length);
    FUZZ_CHECK(fill(kReceived, {from, payload}) ==
               "收到来自 " + from + " 的指令: " + std::string(payload) + "\n");
    return 0;
}
