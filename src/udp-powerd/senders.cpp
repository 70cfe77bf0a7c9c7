// The permitted senders: the IP addresses and prefixes whose datagrams are acted on, and their keys.
#include "senders.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

#include "address.h"
#include "errtext.h"
#include "readall.h"

namespace {

constexpr const char* kFileVariable = "UDP_POWERD_SENDERS_FILE";
constexpr std::string_view kBlanks = " \t\r\v\f";  // around an entry, and between its fields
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

// Whether the prefix `address`/`length` holds `other`.
bool covers(const in6_addr& address, unsigned length, const in6_addr& other)
{
    unsigned whole = length / 8, bits = length % 8;
    if (std::memcmp(address.s6_addr, other.s6_addr, whole) != 0)
        return false;
    auto mask = static_cast<unsigned char>(0xff << (8 - bits));
    return bits == 0 || ((address.s6_addr[whole] ^ other.s6_addr[whole]) & mask) == 0;
}

// One item of a line's pattern, and the line it is on.
struct Item {
    in6_addr address{};
    unsigned length = 128;
    size_t line = 0;            // the index of its line among the lines with an entry
    size_t number = 0;          // its line's number in the file
    std::string_view text{};    // as written
};

// An address as a number of 128 bits, high half first: prefixes as intervals of addresses.
struct Wide {
    uint64_t high = 0, low = 0;
    auto operator<=>(const Wide&) const = default;
};

constexpr uint64_t kAllOnes = ~uint64_t{0};

Wide wide(const in6_addr& address)
{
    Wide out;
    for (int i = 0; i < 8; ++i) {
        out.high = out.high << 8 | address.s6_addr[i];
        out.low = out.low << 8 | address.s6_addr[8 + i];
    }
    return out;
}

// The last address of the prefix that starts at `first` and keeps `length` bits.
Wide lastOf(Wide first, unsigned length)
{
    unsigned host = 128 - length;
    if (host > 64) {
        first.low = kAllOnes;
        first.high |= host == 128 ? kAllOnes : (uint64_t{1} << (host - 64)) - 1;
    } else if (host > 0) {
        first.low |= host == 64 ? kAllOnes : (uint64_t{1} << host) - 1;
    }
    return first;
}

struct Span {
    Wide first, last;
};

// IPv4 in its mapped form; IPv6 without it, below and above it; and the global unicast range,
// from which every address routed on the internet is given out.
constexpr Span kIPv4{{0, 0x0000ffff00000000}, {0, 0x0000ffffffffffff}};
constexpr Span kIPv6Below{{0, 0}, {0, 0x0000fffeffffffff}};
constexpr Span kIPv6Above{{0, 0x0001000000000000}, {kAllOnes, kAllOnes}};
constexpr Span kGlobal{{0x2000000000000000, 0}, {0x3fffffffffffffff, kAllOnes}};

// Whether the union of `items`, sorted by their first address, holds every address of `span`.
bool unionCovers(const std::vector<std::pair<Span, const Item*>>& items, const Span& span)
{
    Wide next = span.first;
    for (const auto& [item, _] : items) {
        if (item.last < next)
            continue;
        if (item.first > next)
            return false;  // nothing later starts lower: `next` is a gap
        if (item.last >= span.last)
            return true;
        next = item.last.low == kAllOnes ? Wide{item.last.high + 1, 0} : Wide{item.last.high, item.last.low + 1};
    }
    return false;
}

// Unsigned commands from all of IPv4, all of IPv6 or all of the internet's IPv6 would be anyone's
// to send, however the plain patterns share the range out among themselves: their union is
// judged, and the failure names the widest of them that lie in the range, with their lines.
Status judgePlain(const std::vector<Item>& plain, std::string_view file)
{
    std::vector<std::pair<Span, const Item*>> items;
    items.reserve(plain.size());
    for (const Item& item : plain) {
        Wide first = wide(item.address);
        items.push_back({{first, lastOf(first, item.length)}, &item});
    }
    // The widest first of those that start together, then in the file's order.
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
        if (a.first.first != b.first.first)
            return a.first.first < b.first.first;
        if (a.second->length != b.second->length)
            return a.second->length < b.second->length;
        return a.second < b.second;
    });
    bool v4 = unionCovers(items, kIPv4);
    bool v6 = unionCovers(items, kIPv6Below) && unionCovers(items, kIPv6Above);
    std::vector<Span> spans;
    std::string_view whom;
    if (v4 && v6) {
        whom = "every sender";
        spans = {kIPv4, kIPv6Below, kIPv6Above};
    } else if (v4) {
        whom = "every IPv4 sender";
        spans = {kIPv4};
    } else if (v6) {
        whom = "every IPv6 sender";
        spans = {kIPv6Below, kIPv6Above};
    } else if (unionCovers(items, kGlobal)) {
        whom = "every global IPv6 sender (2000::/3)";
        spans = {kGlobal};
    } else {
        return std::nullopt;
    }
    // The items that no other holds, as the file has them.
    std::vector<const Item*> widest;
    Wide reach{};
    for (size_t i = 0; i < items.size(); ++i) {
        const Span& item = items[i].first;
        bool held = i > 0 && item.last <= reach;
        reach = i == 0 ? item.last : std::max(reach, item.last);
        bool inside = std::any_of(spans.begin(), spans.end(), [&](const Span& s) {
            return item.first <= s.last && item.last >= s.first;
        });
        if (!held && inside)
            widest.push_back(items[i].second);
    }
    std::sort(widest.begin(), widest.end());  // pointers into `plain`, which is in the file's order
    constexpr size_t kNamed = 8;
    std::string lines, patterns;
    size_t lastLine = 0;
    for (size_t i = 0; i < widest.size() && i < kNamed; ++i) {
        if (widest[i]->number != lastLine)
            lines += (lines.empty() ? "" : ",") + std::to_string(widest[i]->number);
        lastLine = widest[i]->number;
        patterns += (patterns.empty() ? "" : ", ") + quotedText(widest[i]->text);
    }
    if (widest.size() > kNamed)
        patterns += " and " + std::to_string(widest.size() - kNamed) + " more";
    return Failure{std::string(file) + ":" + lines + ": " + patterns + " without a key would permit " +
                   std::string(whom) + ", unsigned"};
}


// An item of a pattern: an address, a prefix or "*".
Result<Item> parseItem(std::string_view text)
{
    if (text == "*")
        return Item{in6addr_any, 0};
    size_t slash = text.find('/');
    if (slash == std::string_view::npos) {
        std::optional<in6_addr> address = parseIp(text);
        if (!address)
            return Failure{"invalid IP address " + quotedText(text)};
        return Item{*address};
    }
    std::string_view addressText = text.substr(0, slash), lengthText = text.substr(slash + 1);
    std::optional<in6_addr> address = parseIp(addressText);
    if (!address)
        return Failure{"invalid prefix " + quotedText(text) + ": no IP address before the slash"};
    // A dotted quad's length counts IPv4 bits; the address is kept in its mapped form.
    bool v4 = addressText.find(':') == std::string_view::npos;
    unsigned most = v4 ? 32 : 128, length = 0;
    auto [end, err] = std::from_chars(lengthText.data(), lengthText.data() + lengthText.size(), length);
    if (lengthText.empty() || err != std::errc{} || end != lengthText.data() + lengthText.size() ||
        (lengthText.size() > 1 && lengthText[0] == '0') || length > most)
        return Failure{"invalid prefix " + quotedText(text) + ": the length is not 0 to " + std::to_string(most)};
    Item item{*address, v4 ? 96 + length : length};
    // A set bit past the length is a typo more often than not: say so rather than guess.
    in6_addr masked{};
    for (unsigned bit = 0; bit < item.length; ++bit)
        masked.s6_addr[bit / 8] |= item.address.s6_addr[bit / 8] & (0x80 >> (bit % 8));
    if (std::memcmp(&masked, &item.address, sizeof masked) != 0)
        return Failure{"invalid prefix " + quotedText(text) + ": bits are set past the length"};
    return item;
}

// A glob of ssh's patterns: "*" any run of characters, "?" any one. On a mismatch only the
// last star is tried again, one character further, so the time stays linear in the text for
// each star: no run of stars can make it blow up.
bool globMatches(std::string_view pattern, std::string_view text)
{
    size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

// Whether the namespaces option's list takes this program's namespace, as OpenSSH reads a
// pattern list: any negated pattern that matches refuses it, else any pattern that matches takes it.
bool namespaceListed(std::string_view list)
{
    bool taken = false;
    while (true) {
        size_t comma = list.find(',');
        std::string_view pattern = list.substr(0, comma);
        bool negated = pattern.starts_with('!');
        if (globMatches(negated ? pattern.substr(1) : pattern, sshsig::kNamespace)) {
            if (negated)
                return false;
            taken = true;
        }
        if (comma == std::string_view::npos)
            return taken;
        list.remove_prefix(comma + 1);
    }
}

// A time of valid-after= or valid-before=: YYYYMMDD, YYYYMMDDHHMM or YYYYMMDDHHMMSS and "Z" or "z",
// in UTC, as seconds since the epoch.
std::optional<int64_t> parseTime(std::string_view text)
{
    // OpenSSH takes the zone letter in either case.
    if (!text.ends_with('Z') && !text.ends_with('z'))
        return std::nullopt;
    text.remove_suffix(1);
    if ((text.size() != 8 && text.size() != 12 && text.size() != 14) ||
        text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    auto number = [&](size_t at, size_t digits) {
        int value = 0;
        for (size_t i = at; i < at + digits && i < text.size(); ++i)
            value = value * 10 + (text[i] - '0');
        return value;
    };
    using namespace std::chrono;
    year_month_day date{year{number(0, 4)}, month{static_cast<unsigned>(number(4, 2))},
                        day{static_cast<unsigned>(number(6, 2))}};
    int hour = number(8, 2), minute = number(10, 2), second = number(12, 2);
    if (!date.ok() || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    return int64_t{sys_days(date).time_since_epoch().count()} * 86400 + hour * 3600 + minute * 60 + second;
}

// Where the options of a line end: the first blank outside double quotes; npos for a quote
// left open.
size_t optionsEnd(std::string_view text)
{
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '"')
            quoted = !quoted;
        else if (!quoted && kBlanks.find(text[i]) != std::string_view::npos)
            return i;
    }
    return quoted ? std::string_view::npos : text.size();
}

bool sameName(std::string_view a, std::string_view b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

// The options of an allowed_signers line, as OpenSSH writes them: comma-separated, names in any
// case, values in double quotes; and no-touch-required, which OpenSSH takes only in
// authorized_keys. Any other option is refused by its name.
Status applyOptions(std::string_view text, Senders::Key& key)
{
    bool seen[4] = {};
    while (true) {
        // A comma inside quotes is a value's, as in namespaces="a,b".
        size_t end = 0;
        for (bool quoted = false; end < text.size() && (quoted || text[end] != ','); ++end)
            quoted ^= text[end] == '"';
        std::string_view option = text.substr(0, end);
        size_t equals = option.find('=');
        std::string_view name = option.substr(0, equals);
        std::optional<std::string_view> value;
        if (equals != std::string_view::npos) {
            std::string_view quoted = option.substr(equals + 1);
            if (quoted.size() < 2 || !quoted.starts_with('"') || !quoted.ends_with('"') ||
                quoted.substr(1, quoted.size() - 2).find('"') != std::string_view::npos)
                return Failure{"the value of " + quotedText(name) + " is not in double quotes"};
            value = quoted.substr(1, quoted.size() - 2);
        }
        static constexpr std::string_view kNames[] = {"namespaces", "valid-after", "valid-before", "no-touch-required"};
        size_t which = std::find_if(std::begin(kNames), std::end(kNames),
                                    [&](std::string_view known) { return sameName(known, name); }) -
                       std::begin(kNames);
        if (which == std::size(kNames))
            return Failure{"unknown option " + quotedText(name)};
        if (seen[which])
            return Failure{"option " + quotedText(name) + " given twice"};
        seen[which] = true;
        if ((which == 3) != !value)
            return Failure{"option " + quotedText(name) + (value ? " takes no value" : " needs a value")};
        if (which == 0) {
            key.forThisProgram = namespaceListed(*value);
        } else if (which == 3) {
            key.presence = sshsig::Presence::kNotRequired;
        } else {
            std::optional<int64_t> time = parseTime(*value);
            if (!time)
                return Failure{"the time " + quotedText(*value) + " of " + quotedText(name) +
                               " is not YYYYMMDD[HHMM[SS]]Z"};
            (which == 1 ? key.validAfter : key.validBefore) = time;
        }
        if (end == text.size()) {
            // Both ends count, so equal times would leave a single second; ssh-keygen refuses
            // such a line, and a key that could never sign is a slip.
            if (key.validAfter && key.validBefore && *key.validBefore <= *key.validAfter)
                return Failure{"\"valid-before\" is not after \"valid-after\""};
            return std::nullopt;
        }
        text.remove_prefix(end + 1);
    }
}

// What follows a line's pattern: options (when the first word is not a key type, and is
// followed by one, or holds "=", or is an option by itself), then the key and its comment.
Result<Senders::Key> parseKey(std::string_view text, const std::string& where)
{
    Senders::Key key;
    std::string_view first = text.substr(0, text.find_first_of(kBlanks));
    if (!sshsig::isKeyType(first)) {
        size_t end = optionsEnd(text);
        std::string_view options = text.substr(0, end);
        std::string_view rest = end == std::string_view::npos ? "" : trimBlanks(text.substr(end));
        bool asOptions = end == std::string_view::npos || sshsig::isKeyType(rest.substr(0, rest.find_first_of(kBlanks))) ||
                         options.find_first_of("=\"") != std::string_view::npos || sameName(options, "no-touch-required");
        if (asOptions) {
            if (end == std::string_view::npos)
                return Failure{where + "invalid options " + quotedText(text) + ": a double quote is left open"};
            if (Status bad = applyOptions(options, key))
                return Failure{where + "invalid options " + quotedText(options) + ": " + bad->text};
            if (rest.empty())
                return Failure{where + "invalid options " + quotedText(options) + ": no key after them"};
            text = rest;
        }
    }
    Result<sshsig::PublicKey> parsed = sshsig::parsePublicKey(text, &key.comment);
    if (!parsed.ok())
        return Failure{where + "invalid key " + quotedText(text) + ": " + parsed.failure()};
    key.key = parsed.value();
    return key;
}

// The keys of `lines`, in the order of the file, each once.
std::vector<Senders::Key> keysOf(std::vector<size_t>& lines, const std::vector<std::optional<Senders::Key>>& keys)
{
    std::sort(lines.begin(), lines.end());
    std::vector<Senders::Key> out;
    for (size_t line : lines)
        if (keys[line] && std::find(out.begin(), out.end(), *keys[line]) == out.end())
            out.push_back(*keys[line]);
    return out;
}

// Whoever may write the list may power the host off, so only a regular file that no one but
// root or the daemon's own user can write is taken. The file itself is checked, not its
// directories.
Status checkFile(int fd, const char* file, uid_t ownUser)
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
    if (st.st_uid != 0 && st.st_uid != ownUser)
        return Failure{std::string(file) + ": owned by uid " + std::to_string(st.st_uid) +
                       ", not root or the daemon's own user"};
    return std::nullopt;
}

}  // namespace

Result<Senders> Senders::parse(std::string_view content, std::string_view file, std::vector<Line>* lines,
                               const Senders* previous)
{
    decltype(keyLines_) keyLines;
    std::vector<Item> exact, prefixes, plain;
    std::vector<std::optional<Key>> keys;  // each line's, by its index
    for (size_t number = 1; !content.empty(); ++number) {
        size_t newline = content.find('\n');
        std::string_view line = content.substr(0, newline);
        content.remove_prefix(newline == std::string_view::npos ? content.size() : newline + 1);

        std::string_view entry = trimBlanks(line.substr(0, line.find('#')));
        if (entry.empty())
            continue;
        std::string where = std::string(file) + ":" + std::to_string(number) + ": ";
        size_t blank = entry.find_first_of(kBlanks);
        std::string_view pattern = entry.substr(0, blank);
        std::string_view keyText = blank == std::string_view::npos ? "" : trimBlanks(entry.substr(blank));
        if (lines)
            lines->push_back(Line{number, {}, std::nullopt});
        for (size_t comma = 0; comma != std::string_view::npos;) {
            comma = pattern.find(',');
            std::string_view text = pattern.substr(0, comma);
            pattern.remove_prefix(comma == std::string_view::npos ? pattern.size() : comma + 1);
            Result<Item> item = parseItem(text);
            if (!item.ok())
                return Failure{where + item.failure()};
            Item& parsed = item.value();
            parsed.line = keys.size();
            parsed.number = number;
            parsed.text = text;
            if (keyText.empty())
                plain.push_back(parsed);
            (parsed.length == 128 ? exact : prefixes).push_back(parsed);
            if (lines)
                lines->back().items.push_back(Line::Item{std::string(text), parsed.address, parsed.length});
        }
        std::optional<Key> key;
        if (!keyText.empty()) {
            const Key* known = nullptr;
            if (auto here = keyLines.find(keyText); here != keyLines.end())
                known = &here->second;
            else if (previous != nullptr) {
                if (auto there = previous->keyLines_.find(keyText); there != previous->keyLines_.end())
                    known = &there->second;
            }
            if (known) {
                key = *known;
            } else {
                Result<Key> parsed = parseKey(keyText, where);
                if (!parsed.ok())
                    return Failure{parsed.failure()};
                key = std::move(parsed.value());
            }
            keyLines.emplace(keyText, *key);
        }
        if (lines)
            lines->back().key = key;
        keys.push_back(std::move(key));
    }
    if (Status wide = judgePlain(plain, file))
        return *wide;

    // Prefixes nest or are apart, so the most specific one that covers a sender is covered by
    // every other that does: each entry takes the keys of its own lines and of those prefixes,
    // and a lookup needs only the most specific entry.
    Senders senders;
    senders.keyLines_ = std::move(keyLines);
    // The lines behind an entry, each once, when they are asked for.
    auto behind = [&](std::vector<size_t>& sorted) {
        if (!lines)
            return std::vector<size_t>{};
        sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
        return sorted;
    };
    auto coveringLines = [&](const in6_addr& address, unsigned length) {
        std::vector<size_t> lines;
        for (const Item& prefix : prefixes)
            if (prefix.length <= length && covers(prefix.address, prefix.length, address))
                lines.push_back(prefix.line);
        return lines;
    };
    std::stable_sort(exact.begin(), exact.end(), [](const Item& a, const Item& b) { return less(a.address, b.address); });
    for (size_t from = 0, to = 0; from < exact.size(); from = to) {
        std::vector<size_t> lines = coveringLines(exact[from].address, 128);
        for (to = from; to < exact.size() && !less(exact[from].address, exact[to].address); ++to)
            lines.push_back(exact[to].line);
        std::vector<Key> entryKeys = keysOf(lines, keys);
        senders.exact_.emplace(exact[from].address, Entry{exact[from].address, 128, std::move(entryKeys), behind(lines)});
    }
    for (const Item& prefix : prefixes) {
        bool known = std::any_of(senders.prefixes_.begin(), senders.prefixes_.end(), [&](const Entry& e) {
            return e.length == prefix.length && !less(e.address, prefix.address) && !less(prefix.address, e.address);
        });
        if (known)
            continue;
        std::vector<size_t> lines = coveringLines(prefix.address, prefix.length);
        std::vector<Key> entryKeys = keysOf(lines, keys);
        senders.prefixes_.push_back(Entry{prefix.address, prefix.length, std::move(entryKeys), behind(lines)});
    }
    std::stable_sort(senders.prefixes_.begin(), senders.prefixes_.end(),
                     [](const Entry& a, const Entry& b) { return a.length > b.length; });
    return senders;
}

size_t Senders::AddressHash::operator()(const in6_addr& address) const
{
    return std::hash<std::string_view>{}({reinterpret_cast<const char*>(address.s6_addr), sizeof address.s6_addr});
}

bool Senders::AddressEqual::operator()(const in6_addr& a, const in6_addr& b) const
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

const Senders::Entry* Senders::find(const in6_addr& address) const
{
    if (auto exact = exact_.find(address); exact != exact_.end())
        return &exact->second;
    for (const Entry& prefix : prefixes_)
        if (covers(prefix.address, prefix.length, address))
            return &prefix;
    return nullptr;
}

const Senders::Entry* Senders::entry(const in6_addr& address, unsigned length) const
{
    if (length == 128) {
        auto exact = exact_.find(address);
        return exact == exact_.end() ? nullptr : &exact->second;
    }
    for (const Entry& prefix : prefixes_)
        if (prefix.length == length && std::memcmp(&prefix.address, &address, sizeof address) == 0)
            return &prefix;
    return nullptr;
}

size_t Senders::keyCount() const
{
    // The keys' type and bytes in a hash set: counted at every reload, in linear time however
    // many keyed lines the file has.
    std::unordered_set<std::string> distinct;
    auto add = [&](const Entry& e) {
        for (const Key& key : e.keys) {
            std::string id(1, static_cast<char>(key.key.type));
            id.append(reinterpret_cast<const char*>(key.key.bytes.data()), key.key.bytes.size());
            distinct.insert(std::move(id));
        }
    };
    for (const auto& [address, e] : exact_)
        add(e);
    for (const Entry& e : prefixes_)
        add(e);
    return distinct.size();
}

bool Senders::anyKeys() const
{
    auto keyed = [](const Entry& e) { return !e.keys.empty(); };
    return std::any_of(exact_.begin(), exact_.end(), [&](const auto& e) { return keyed(e.second); }) ||
           std::any_of(prefixes_.begin(), prefixes_.end(), keyed);
}

std::string sendersFile(const char* defaultFile)
{
    return sendersFileNamed() ? std::getenv(kFileVariable) : defaultFile;
}

bool sendersFileNamed()
{
    const char* named = std::getenv(kFileVariable);
    return named != nullptr && *named != '\0';
}

Result<Senders> readSenders(const char* defaultFile, const Senders* previous)
{
    // Only the default file may be absent: nobody is permitted until it is written.
    return readSendersFile(sendersFile(defaultFile), !sendersFileNamed(), geteuid(), nullptr, previous);
}

Result<Senders> readSendersFile(const std::string& path, bool mayBeAbsent, uid_t ownUser, std::vector<Senders::Line>* lines,
                                const Senders* previous)
{
    const char* file = path.c_str();
    // Non-blocking, so that a FIFO in its place cannot hold the start up before it is refused.
    int fd = open(file, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (mayBeAbsent && errno == ENOENT)
            return Senders{};
        return Failure{"open " + std::string(file) + ": " + errorText(errno)};
    }
    if (Status refused = checkFile(fd, file, ownUser)) {
        close(fd);
        return Failure{refused->text};
    }
    Result<std::string> content = readAll(fd, kMaxFileSize);
    close(fd);
    if (!content.ok())
        return Failure{"read " + std::string(file) + ": " + content.failure()};
    if (content.value().size() > kMaxFileSize)
        return Failure{"read " + std::string(file) + ": " + errorText(EFBIG)};
    return Senders::parse(content.value(), file, lines, previous);
}
