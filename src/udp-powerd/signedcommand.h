// Signed commands: the form of a signed datagram, and every check before one is acted on.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "failure.h"
#include "replay.h"
#include "senders.h"

/// The command line of a signed datagram, "WORD UNIXTIME DESTINATION", as it was signed.
struct CommandLine {
    std::string_view text;   // the exact bytes that were signed
    std::string_view word;
    int64_t time = 0;        // seconds since the epoch
    in6_addr destination{};  // the address the datagram was sent to; IPv4 in its mapped form
};

/// A signed datagram's parts: the command line, a line feed, and the armored signature.
struct SignedPayload {
    CommandLine command;
    std::string_view armor;
};

/// Whether `payload` carries a signature at all: the BEGIN line of its armor.
bool isSigned(std::string_view payload);

/// The parts of `payload`, or why it is malformed. The command line may end in CR LF, as a
/// sender that writes CRLF line ends sends it; the CR was not signed.
Result<SignedPayload> parseSignedPayload(std::string_view payload);

/// Why a signed command is not acted on.
enum class Refusal {
    kUnsigned,          // no signature, from a sender that has keys
    kMalformed,         // not the form of a signed command
    kBadSignature,      // a key not listed for the sender, or not valid for it now, or a signature that
                        // does not verify
    kWrongDestination,  // signed for another address than the one the datagram was sent to
    kOutsideWindow,     // its time is too far behind or ahead of this host's clock
    kBeforeStart,       // signed before this run started
    kAfterStart,        // signed too soon after this run started for this run to take it
    kReplayed,          // acted on before in this run
};

/// What the checks make of a datagram: the word to act on and the key that signed it, or a
/// refusal and its reason.
struct Verdict {
    std::optional<Refusal> refusal;
    std::string reason;                    // empty for kUnsigned
    std::string_view word;                 // when nothing refused it
    const Senders::Key* signer = nullptr;  // likewise: one of the keys checked against
    std::string_view line;                 // the command line, once its signature has verified
};

/// The checks of signed commands for one run of the listener, with its memory of commands acted on.
class SignedCommands {
public:
    /// How far a command's time may lie behind this host's clock, in seconds.
    static constexpr int64_t kWindow = 30;
    /// How far a command's time may lie ahead of this host's clock, in seconds; a run also takes
    /// only commands dated more than this after its start.
    static constexpr int64_t kAhead = 5;

    /// `start`: when this run started, in seconds since the epoch.
    explicit SignedCommands(int64_t start) : start_(start) {}

    /// The word of `payload`, from a sender whose keys are `keys`, sent to `destination` (as the
    /// kernel reports it), at `now` on this host's clock: acted on only when it is signed and
    /// well-formed, its signature verifies under one of `keys` that is good for this program's
    /// namespace and valid at `now` (with a touch, for a security key whose line does not waive
    /// it), it was signed for that destination, no more than kWindow behind `now` and kAhead
    /// ahead of it, more than kAhead after the start, and it was not acted on before. A command
    /// that passes is remembered, and refused as replayed from then on.
    Verdict check(std::string_view payload, std::span<const Senders::Key> keys,
                  const std::optional<in6_addr>& destination, int64_t now);

private:
    int64_t start_;
    Replays replays_;
};
