// The traps of a senders list that the daemon takes: lines that grant less than they seem to.
#include "warnings.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>

#include "errtext.h"
#include "sshsig.h"

namespace {

constexpr size_t kMostNamed = 5;  // senders named in one warning; the rest are counted

bool sameItem(const Senders::Line::Item& item, const Senders::Entry& entry)
{
    return item.length == entry.length && std::memcmp(&item.address, &entry.address, sizeof entry.address) == 0;
}

// Whether line `index` covers `entry` with an item wider than the entry itself.
bool coversWider(const std::vector<Senders::Line>& lines, size_t index, const Senders::Entry& entry)
{
    const auto& items = lines[index].items;
    return std::none_of(items.begin(), items.end(), [&](const auto& item) { return sameItem(item, entry); });
}

// The first line behind `entry`, other than `self`, that already says for it what `self`'s
// item says: a wider one, or an earlier one with the same item; and that `says` holds for.
template <class Says>
std::optional<size_t> sayingAlready(const std::vector<Senders::Line>& lines, const Senders::Entry& entry, size_t self,
                                    Says says)
{
    for (size_t other : entry.lines)
        if (other != self && says(lines[other]) && (other < self || coversWider(lines, other, entry)))
            return other;
    return std::nullopt;
}

void keyWarnings(const Senders::Key& key, size_t number, int64_t now, std::vector<Warning>& out)
{
    if (!key.forThisProgram)
        out.push_back({number, keyName(key) + " is not for the namespace " + std::string(sshsig::kNamespace) +
                                   " (namespaces= leaves it out): it grants nothing"});
    if (key.presence == sshsig::Presence::kNotRequired && key.key.type != sshsig::PublicKey::Type::kSecurityKey)
        out.push_back({number, "no-touch-required on " + keyName(key) +
                                   ", which is not a hardware key: it has no touch to waive"});
    if (key.validBefore && now > *key.validBefore)
        out.push_back({number, keyName(key) + " has expired: valid-before is " + utcText(*key.validBefore)});
    if (key.validAfter && now < *key.validAfter)
        out.push_back({number, keyName(key) + " is not yet valid: valid-after is " + utcText(*key.validAfter)});
}

}  // namespace

std::string keyName(const Senders::Key& key)
{
    return "key " + sshsig::fingerprint(key.key) + " " + quotedText(key.comment);
}

std::string utcText(int64_t time)
{
    std::time_t t = static_cast<std::time_t>(time);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return text;
}

std::string patternText(const Senders::Line& line)
{
    std::string pattern;
    for (const auto& item : line.items)
        pattern += (pattern.empty() ? "" : ",") + item.text;
    return pattern;
}

std::string lineName(const std::vector<Senders::Line>& lines, size_t index)
{
    return "line " + std::to_string(lines[index].number) + " (" + quotedText(patternText(lines[index])) + ")";
}

std::vector<Warning> findWarnings(const Senders& senders, const std::vector<Senders::Line>& lines, int64_t now)
{
    std::vector<Warning> out;
    std::map<size_t, std::vector<std::string>> madeSigned;  // a keyed line: the plain items it binds keys to
    auto keyed = [](const Senders::Line& line) { return line.key.has_value(); };
    for (size_t index = 0; index < lines.size(); ++index) {
        const Senders::Line& line = lines[index];
        if (line.key)
            keyWarnings(*line.key, line.number, now, out);
        for (const auto& item : line.items) {
            const Senders::Entry* entry = senders.entry(item.address, item.length);
            if (entry == nullptr)
                continue;  // not reached: every item has its entry
            std::string what = quotedText(item.text);
            if (line.key) {
                auto sameKey = [&](const Senders::Line& other) { return other.key == line.key; };
                if (auto other = sayingAlready(lines, *entry, index, sameKey))
                    out.push_back({line.number, what + " adds nothing: " + lineName(lines, *other) + " already gives it " +
                                                    keyName(*line.key)});
            } else if (!entry->keys.empty()) {
                // A keyed line of the same item is this one's twin, written beside it; a wider
                // keyed line is the trap.
                auto twin = std::find_if(entry->lines.begin(), entry->lines.end(), [&](size_t other) {
                    return keyed(lines[other]) && !coversWider(lines, other, *entry);
                });
                if (twin != entry->lines.end()) {
                    out.push_back({line.number, what + " adds nothing: " + lineName(lines, *twin) +
                                                    " binds keys to it, so it takes signed commands only"});
                } else {
                    auto wider = std::find_if(entry->lines.begin(), entry->lines.end(),
                                              [&](size_t other) { return keyed(lines[other]); });
                    madeSigned[*wider].push_back(what + " (line " + std::to_string(line.number) + ")");
                }
            } else if (auto other = sayingAlready(lines, *entry, index, [](const Senders::Line&) { return true; })) {
                out.push_back({line.number, what + " adds nothing: " + lineName(lines, *other) + " already permits it"});
            }
        }
    }
    for (const auto& [index, plain] : madeSigned) {
        std::string named;
        for (size_t i = 0; i < plain.size() && i < kMostNamed; ++i)
            named += (i == 0 ? "" : ", ") + plain[i];
        if (plain.size() > kMostNamed)
            named += " and " + std::to_string(plain.size() - kMostNamed) + " more";
        out.push_back({lines[index].number, quotedText(patternText(lines[index])) + " with " + keyName(*lines[index].key) +
                                                " makes senders listed without a key take signed commands only: " + named});
    }
    std::stable_sort(out.begin(), out.end(), [](const Warning& a, const Warning& b) { return a.line < b.line; });
    return out;
}
