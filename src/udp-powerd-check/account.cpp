// What one sender may do under a senders list, and which of its lines say so.
#include "account.h"

#include <string_view>

#include "address.h"
#include "output.h"
#include "sshsig.h"
#include "warnings.h"

namespace {

constexpr std::string_view kNothing = "%s: 不接受任何指令: %v\n";
constexpr std::string_view kPlain = "%s: 接受未签名的指令: %v\n";
constexpr std::string_view kSigned = "%s: 只接受签名指令，可用的密钥:\n";
constexpr std::string_view kKey = "  %s: %v\n";
constexpr std::string_view kIgnoredPlain = "  没有密钥的行在此不起作用: %v\n";

// Ends in a colon as kSigned does, because the key lines follow under either heading.
constexpr std::string_view kNoKeyCounts = "%s: 不接受任何指令: 只接受签名指令，而其密钥现在都不可用:\n";
constexpr std::string_view kNoLine = "no line covers it";

// Why `key` grants nothing at `now`; empty when it counts.
std::string unusable(const Senders::Key& key, int64_t now)
{
    // The first reason found is the only one told, so an expired key for another namespace is
    // reported for the namespace alone. Both time limits are inclusive: with valid-before at 1000,
    // the key still counts at 1000 and has expired at 1001.
    if (!key.forThisProgram)
        return "not for the namespace " + std::string(sshsig::kNamespace) + " (namespaces=)";
    if (key.validBefore && now > *key.validBefore)
        return "expired: valid-before is " + utcText(*key.validBefore);
    if (key.validAfter && now < *key.validAfter)
        return "not yet valid: valid-after is " + utcText(*key.validAfter);
    return {};
}

std::string joined(const std::vector<std::string>& names)
{
    std::string out;
    for (const std::string& name : names)
        out += (out.empty() ? "" : ", ") + name;
    return out;
}

}  // namespace

std::string senderAccount(const Senders& senders, const std::vector<Senders::Line>& lines, const in6_addr& address,
                          int64_t now)
{
    std::string who = ipText(address);
    const Senders::Entry* entry = senders.find(address);
    if (entry == nullptr)
        return fill(kNothing, {who, kNoLine});
    std::vector<std::string> plain;
    // An entry's lines are indexes into `lines`, so `lines` must come from the same parse as
    // `senders`.
    for (size_t index : entry->lines)
        if (!lines[index].key)
            plain.push_back(lineName(lines, index));
    if (entry->keys.empty())
        return fill(kPlain, {who, joined(plain)});

    std::string keys;
    bool anyCounts = false;
    // A key may stand on several covering lines, and each of them is named. A plain line holds no
    // key, so it never compares equal.
    for (const Senders::Key& key : entry->keys) {
        std::vector<std::string> from;
        for (size_t index : entry->lines)
            if (lines[index].key == key)
                from.push_back(lineName(lines, index));
        std::string why = unusable(key, now);
        anyCounts = anyCounts || why.empty();
        std::string said = joined(from);
        // Touch is mentioned only for a key that counts.
        if (!why.empty())
            said += ": grants nothing, " + why;
        else if (key.presence == sshsig::Presence::kNotRequired && key.key.type == sshsig::PublicKey::Type::kSecurityKey)
            said += ": no touch required";
        keys += fill(kKey, {keyName(key), said});
    }
    // The heading has to wait for the loop: one usable key is enough for kSigned, and an expired
    // one is still listed beneath it with its reason.
    std::string out = anyCounts ? fill(kSigned, {who}) : fill(kNoKeyCounts, {who});
    out += keys;
    if (!plain.empty())
        out += fill(kIgnoredPlain, {joined(plain)});
    return out;
}
