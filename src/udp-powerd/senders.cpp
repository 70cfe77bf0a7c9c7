// The permitted senders: the IP addresses whose datagrams are acted on, and their keys.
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

#include "address.h"
#include "errtext.h"

namespace {

constexpr const char* kFileVariable = "UDP_POWERD_SENDERS_FILE";
constexpr std::string_view kBlanks = " \t\r\v\f";  // around an entry, and between its address and key
constexpr size_t kMaxFileSize = 16 << 20;  // far above any list of addresses; /dev/zero never ends

bool less(const in6_addr& a, const in6_addr& b)
{
    return std::memcmp(&a, &b, sizeof a) < 0;
}

std::string_view trimBlanks(std::string_view text)
{
    size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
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
        std::string where = std::string(file) + ":" + std::to_string(number) + ": ";
        size_t blank = entry.find_first_of(kBlanks);
        std::string_view addressText = entry.substr(0, blank);
        std::string_view keyText = blank == std::string_view::npos ? "" : trimBlanks(entry.substr(blank));
        std::optional<in6_addr> address = parseIp(addressText);
        if (!address)
            return Failure{where + "invalid IP address " + quotedText(addressText)};
        Entry parsed{*address, {}};
        if (!keyText.empty()) {
            Result<sshsig::PublicKey> key = sshsig::parsePublicKey(keyText);
            if (!key.ok())
                return Failure{where + "invalid key " + quotedText(keyText) + ": " + key.failure()};
            parsed.keys.push_back(key.value());
        }
        senders.entries_.push_back(std::move(parsed));
    }

    // One entry per address, with every key listed for it.
    auto byAddress = [](const Entry& a, const Entry& b) { return less(a.address, b.address); };
    std::stable_sort(senders.entries_.begin(), senders.entries_.end(), byAddress);
    std::vector<Entry> merged;
    for (Entry& entry : senders.entries_) {
        if (merged.empty() || less(merged.back().address, entry.address)) {
            merged.push_back(std::move(entry));
            continue;
        }
        for (const sshsig::PublicKey& key : entry.keys)
            if (std::find(merged.back().keys.begin(), merged.back().keys.end(), key) == merged.back().keys.end())
                merged.back().keys.push_back(key);
    }
    senders.entries_ = std::move(merged);
    return senders;
}

const Senders::Entry* Senders::find(const in6_addr& address) const
{
    auto entry = std::lower_bound(entries_.begin(), entries_.end(), address,
                                  [](const Entry& e, const in6_addr& a) { return less(e.address, a); });
    if (entry == entries_.end() || less(address, entry->address))
        return nullptr;
    return &*entry;
}

bool Senders::anyKeys() const
{
    return std::any_of(entries_.begin(), entries_.end(), [](const Entry& e) { return !e.keys.empty(); });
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
