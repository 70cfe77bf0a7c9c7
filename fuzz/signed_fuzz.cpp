// libFuzzer harness for signed commands: any payload into the checks, from a sender whose key is
// the one that signed the seeds (fuzz/corpus/signed), at the seeds' time and destination.
//
// Properties:
// - a payload is refused as unsigned exactly when it holds no armor BEGIN line;
// - every refusal's reason is one line of printable text;
// - a payload that is acted on parses into the command line it was acted on for, its word is
//   that line's first field, and its signature verifies over exactly that line;
// - a payload acted on once is refused as replayed the next time, and so is its armor wrapped
//   again with CRLF line ends;
// - the command line, by which an answer names the command, is given exactly when the signature
//   verified (acted on, or refused after that), and it is the payload's signed line;
// - the key parser takes any text without crashing, and what it takes is an ssh-ed25519 line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "address.h"
#include "check.h"
#include "signedcommand.h"
#include "sshsig.h"

namespace {

// The public half of the key that signed the seeds; its private half was thrown away.
constexpr std::string_view kSeedKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAICz3ivF6OEBOsJfieeOjrdbgaGg3UzPPa+1FJ8uTbzzW fuzz@udp-powerd";
constexpr int64_t kNow = 1765000000;  // the seeds' time
constexpr const char* kDestination = "192.0.2.7";

bool printable(std::string_view text)
{
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return false;
    return true;
}

// Every bare line feed as CR LF; one that has its CR already stays as it is.
std::string withCrlf(std::string_view payload)
{
    std::string out;
    for (char c : payload) {
        if (c == '\n' && !out.ends_with('\r'))
            out += '\r';
        out += c;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FUZZ_CHECK(sshsig::initialize() == std::nullopt);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const Senders::Key key = [] {
        Senders::Key listed;
        listed.key = sshsig::parsePublicKey(kSeedKey).value();
        return listed;
    }();
    static const in6_addr destination = *parseIp(kDestination);
    std::string_view payload(reinterpret_cast<const char*>(data), size);

    SignedCommands checks(kNow - 100);
    Verdict verdict = checks.check(payload, {&key, 1}, destination, kNow);
    FUZZ_CHECK((verdict.refusal == Refusal::kUnsigned) == !isSigned(payload));
    FUZZ_CHECK(printable(verdict.reason));
    bool verified = !verdict.refusal || (*verdict.refusal != Refusal::kUnsigned &&
                                         *verdict.refusal != Refusal::kMalformed &&
                                         *verdict.refusal != Refusal::kBadSignature);
    FUZZ_CHECK(verdict.line.empty() == !verified);
    if (verified) {
        Result<SignedPayload> parts = parseSignedPayload(payload);
        FUZZ_CHECK(parts.ok() && parts.value().command.text == verdict.line);
    }
    if (verdict.refusal) {
        FUZZ_CHECK(verdict.word.empty());
    } else {
        Result<SignedPayload> parts = parseSignedPayload(payload);
        FUZZ_CHECK(parts.ok());
        const CommandLine& command = parts.value().command;
        FUZZ_CHECK(verdict.word == command.word && !command.word.empty());
        FUZZ_CHECK(command.text.substr(0, command.text.find(' ')) == command.word);
        Result<sshsig::Signature> signature = sshsig::parseArmor(parts.value().armor);
        FUZZ_CHECK(signature.ok() && !sshsig::verify(signature.value(), command.text, key.key));
        FUZZ_CHECK(verdict.signer == &key);
        FUZZ_CHECK(checks.check(payload, {&key, 1}, destination, kNow).refusal == Refusal::kReplayed);
        FUZZ_CHECK(checks.check(withCrlf(payload), {&key, 1}, destination, kNow).refusal == Refusal::kReplayed);
    }

    Result<sshsig::PublicKey> parsed = sshsig::parsePublicKey(payload);
    FUZZ_CHECK(parsed.ok() ? payload.starts_with("ssh-ed25519") || payload.starts_with("sk-ssh-ed25519@openssh.com")
                           : printable(parsed.failure()));
    return 0;
}
