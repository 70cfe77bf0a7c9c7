// The permitted senders: the IP addresses whose datagrams are acted on.
#include "senders.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "errtext.h"
#include "origin.h"

namespace {

constexpr const char* kFileVariable = "UDP_POWERD_SENDERS_FILE";
constexpr size_t kShownLength = 80;  // of a bad line, in its failure
constexpr size_t kMaxFileSize = 16 << 20;  // far above any list of addresses; /dev/zero never ends

bool less(const in6_addr& a, const in6_addr& b)
{
    return std::memcmp(&a, &b, sizeof a) < 0;
}

// inet_pton takes exactly a dotted quad or an IPv6 address without zone or prefix length.
std::optional<in6_addr> parseAddress(std::string_view entry)
{
    if (entry.find('\0') != std::string_view::npos)
        return std::nullopt;  // inet_pton would stop reading at it
    std::string text(entry);
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1)
        return mappedAddress(v4);
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1)
        return v6;
    return std::nullopt;
}

std::string_view trimBlanks(std::string_view text)
{
    constexpr std::string_view kBlanks = " \t\r\v\f";
    size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// A bad line as its failure shows it: quoted, every byte outside printable ASCII escaped, so the
// entry stays one line and a BOM or a no-break space cannot pass for part of an address, and cut
// short when long.
std::string quoted(std::string_view text)
{
    std::string out = "\"";
    for (char c : text.substr(0, kShownLength)) {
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
    if (text.size() > kShownLength)
        out += "...";
    return out;
}

// Reads `fd` to its end and closes it.
Result<std::string> readAll(int fd, const char* file)
{
    std::string content;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int err = errno;
            close(fd);
            return Failure{"read " + std::string(file) + ": " + errorText(err)};
        }
        if (n == 0)
            break;
        if (content.size() + static_cast<size_t>(n) > kMaxFileSize) {
            close(fd);
            return Failure{"read " + std::string(file) + ": " + errorText(EFBIG)};
        }
        content.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return content;
}

// Whoever may write the list may power the host off, so only a regular file that no one but
// root or the daemon's own user can write is taken. The file itself is checked, not its
// directories.
Status checkFile(int fd, const char* file)
{
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return Failure{"stat " + std::string(file) + ": " + errorText(errno)};
    if (!S_ISREG(st.st_mode))
        return Failure{std::string(file) + ": not a regular file"};
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return Failure{std::string(file) + ": writable by group or others (mode " + mode + ")"};
    }
    if (st.st_uid != 0 && st.st_uid != geteuid())
        return Failure{std::string(file) + ": owned by uid " + std::to_string(st.st_uid) +
                       ", not root or the daemon's own user"};
    return std::nullopt;
}

}  // namespace

Result<Senders> Senders::parse(std::string_view content, std::string_view file)
{
    Senders senders;
    for (size_t number = 1; !content.empty(); ++number) {
        size_t newline = content.find('\n');
        std::string_view line = content.substr(0, newline);
        content.remove_prefix(newline == std::string_view::npos ? content.size() : newline + 1);

        std::string_view entry = trimBlanks(line.substr(0, line.find('#')));
        if (entry.empty())
            continue;
        std::optional<in6_addr> address = parseAddress(entry);
        if (!address)
            return Failure{std::string(file) + ":" + std::to_string(number) + ": invalid IP address " + quoted(entry)};
        senders.addresses_.push_back(*address);
    }
    std::sort(senders.addresses_.begin(), senders.addresses_.end(), less);
    return senders;
}

bool Senders::permits(const in6_addr& address) const
{
    return std::binary_search(addresses_.begin(), addresses_.end(), address, less);
}

Result<Senders> readSenders(const char* defaultFile)
{
    const char* named = std::getenv(kFileVariable);
    bool useDefault = named == nullptr || *named == '\0';
    const char* file = useDefault ? defaultFile : named;
    // Non-blocking, so that a FIFO in its place cannot hold the start up before it is refused.
    int fd = open(file, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        // Only the default file may be absent: nobody is permitted until it is written.
        if (useDefault && errno == ENOENT)
            return Senders{};
        return Failure{"open " + std::string(file) + ": " + errorText(errno)};
    }
    if (Status refused = checkFile(fd, file)) {
        close(fd);
        return Failure{refused->text};
    }
    Result<std::string> content = readAll(fd, file);
    if (!content.ok())
        return Failure{content.failure()};
    return Senders::parse(content.value(), file);
}
