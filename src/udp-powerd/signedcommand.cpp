// Signed commands: the form of a signed datagram, and every check before one is acted on.
#include "signedcommand.h"

#include <charconv>
#include <cstring>

#include "address.h"
#include "errtext.h"

namespace {

constexpr size_t kMaxTimeDigits = 19;  // the most an int64_t can hold in decimal

Result<int64_t> parseTime(std::string_view text)
{
    int64_t time = 0;
    // Decimal digits only: no sign, no leading zero, no blank; the signature covers the text.
    bool digits = !text.empty() && text.size() <= kMaxTimeDigits &&
                  text.find_first_not_of("0123456789") == std::string_view::npos &&
                  (text.size() == 1 || text[0] != '0');
    if (!digits || std::from_chars(text.data(), text.data() + text.size(), time).ec != std::errc{})
        return Failure{"time " + quotedText(text) + " is not seconds since the epoch"};
    return time;
}

Result<CommandLine> parseCommandLine(std::string_view text)
{
    size_t first = text.find(' ');
    size_t second = first == std::string_view::npos ? first : text.find(' ', first + 1);
    if (first == 0 || second == std::string_view::npos || second == first + 1 ||
        text.find(' ', second + 1) != std::string_view::npos)
        return Failure{"command line " + quotedText(text) + " is not \"WORD UNIXTIME DESTINATION\""};
    Result<int64_t> time = parseTime(text.substr(first + 1, second - first - 1));
    if (!time.ok())
        return Failure{time.failure()};
    std::string_view destinationText = text.substr(second + 1);
    std::optional<in6_addr> destination = parseIp(destinationText);
    if (!destination)
        return Failure{"destination " + quotedText(destinationText) + " is not an IP address"};
    return CommandLine{text, text.substr(0, first), time.value(), *destination};
}

Verdict refuse(Refusal refusal, std::string reason, std::string_view line = {})
{
    return Verdict{refusal, std::move(reason), {}, nullptr, line};
}

// Why `key` may not sign at `now`, as ssh-keygen says it of an allowed_signers line.
Status unusable(const Senders::Key& key, int64_t now)
{
    if (!key.forThisProgram)
        return Failure{"key " + sshsig::fingerprint(key.key) + " is not permitted for the namespace udp-powerd"};
    if (key.validAfter && now < *key.validAfter)
        return Failure{"key " + sshsig::fingerprint(key.key) + " is not yet valid"};
    if (key.validBefore && now > *key.validBefore)
        return Failure{"key " + sshsig::fingerprint(key.key) + " has expired"};
    return std::nullopt;
}

// The key among `keys` under which `signature` holds for `message` at `now`, or why there is
// none. A key may be listed on several lines with other options: any one of them will do, and
// the first one's reason is given. What costs no cryptography is judged first.
Result<const Senders::Key*> signerAmong(const sshsig::Signature& signature, std::string_view message,
                                        std::span<const Senders::Key> keys, int64_t now)
{
    Result<sshsig::PublicKey> named = sshsig::signer(signature);
    if (!named.ok())
        return Failure{named.failure()};
    std::optional<std::string> reason;
    for (const Senders::Key& key : keys) {
        if (!(key.key == named.value()))
            continue;
        Status bad = unusable(key, now);
        if (!bad)
            bad = sshsig::verify(signature, message, key.key, key.presence);
        if (!bad)
            return &key;
        if (!reason)
            reason = bad->text;
    }
    if (!reason)
        return Failure{"key " + sshsig::fingerprint(named.value()) + " is not listed for this sender"};
    return Failure{*reason};
}

}  // namespace

bool isSigned(std::string_view payload)
{
    return payload.find(sshsig::kArmorBegin) != std::string_view::npos;
}

Result<SignedPayload> parseSignedPayload(std::string_view payload)
{
    size_t newline = payload.find('\n');
    if (newline == std::string_view::npos)
        return Failure{"no line feed after the command line"};
    std::string_view line = payload.substr(0, newline);
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    Result<CommandLine> command = parseCommandLine(line);
    if (!command.ok())
        return Failure{command.failure()};
    return SignedPayload{command.value(), payload.substr(newline + 1)};
}

Verdict SignedCommands::check(std::string_view payload, std::span<const Senders::Key> keys,
                              const std::optional<in6_addr>& destination, int64_t now)
{
    if (!isSigned(payload))
        return refuse(Refusal::kUnsigned, "");
    Result<SignedPayload> parts = parseSignedPayload(payload);
    if (!parts.ok())
        return refuse(Refusal::kMalformed, parts.failure());
    Result<sshsig::Signature> signature = sshsig::parseArmor(parts.value().armor);
    if (!signature.ok())
        return refuse(Refusal::kMalformed, signature.failure());
    const CommandLine& command = parts.value().command;
    Result<const Senders::Key*> signer = signerAmong(signature.value(), command.text, keys, now);
    if (!signer.ok())
        return refuse(Refusal::kBadSignature, signer.failure());

    // From here on the command is the key holder's own; what is left is whether it is meant for
    // this host, now, and for the first time.
    if (!destination || std::memcmp(&*destination, &command.destination, sizeof command.destination) != 0)
        return refuse(Refusal::kWrongDestination,
                      "signed for " + ipText(command.destination) + ", sent to " +
                          (destination ? ipText(*destination) : std::string("an unknown address")),
                      command.text);
    int64_t offset = command.time - now;
    if (offset > kAhead || offset < -kWindow)
        return refuse(Refusal::kOutsideWindow,
                      offset < 0 ? "signed " + std::to_string(-offset) + " s behind this host's clock, more than " +
                                       std::to_string(kWindow) + " s"
                                 : "signed " + std::to_string(offset) + " s ahead of this host's clock, more than " +
                                       std::to_string(kAhead) + " s",
                      command.text);
    // No command is acted on by two runs, with no state kept between them. An earlier run read
    // its clock before this one started, so whatever it acted on was dated at most
    // start + kAhead (the limit ahead above); this run takes only what is dated later. That holds
    // as long as the clock is not set back between runs; within a run the memory below does the
    // rest. The cost: commands dated within kAhead of the start are refused, so a sender whose
    // clock is right waits kAhead seconds after a start.
    if (command.time < start_)
        return refuse(Refusal::kBeforeStart,
                      "signed " + std::to_string(start_ - command.time) + " s before this run started", command.text);
    if (command.time <= start_ + kAhead)
        return refuse(Refusal::kAfterStart, "signed " + std::to_string(command.time - start_) +
                                                " s after this run started; a run takes only commands signed more than " +
                                                std::to_string(kAhead) + " s after its start",
                      command.text);
    if (replays_.seen(command.text, command.time))
        return refuse(Refusal::kReplayed, quotedText(command.text), command.text);
    replays_.remember(command.text, command.time, now - kWindow);
    return Verdict{std::nullopt, "", command.word, signer.value(), command.text};
}
