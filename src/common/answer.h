// The answer that the daemon sends back for a signed command: its text on the wire, written by
// the daemon and read by the sender.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace answer {

/// The first word of every answer: what it is and the version of its form.
inline constexpr std::string_view kVersion = "udp-powerd/1";

/// What became of a signed command.
enum class Outcome {
    kActing,   // passed every check, and its action is about to run: a final answer follows
    kActed,    // carried out: the utility exited with status 0
    kFailed,   // carried out, and it failed: the detail says how, as the log does
    kRefused,  // not carried out: the refusal word and the detail say why
};

/// The refusal words, one for each refusal that an answer may report.
inline constexpr std::string_view kWrongDestination = "destination";
inline constexpr std::string_view kOutsideWindow = "window";
inline constexpr std::string_view kBeforeStart = "before-start";
inline constexpr std::string_view kAfterStart = "after-start";
inline constexpr std::string_view kReplayed = "replayed";

/// An answer's parts. Views into the text it was read from, or into the caller's strings.
struct Answer {
    Outcome outcome = Outcome::kActed;
    std::string_view refusal;  // one of the refusal words, for kRefused only
    std::string_view line;     // the command line answered, exactly as it was signed
    std::string_view detail;   // the failure or the reason; empty for kActed
};

/// The answer's text: "udp-powerd/1 OUTCOME[ REFUSAL]", a line feed, the command line, a line
/// feed, and for a failure or refusal the detail and a line feed (acting and acted have none). At most `most` bytes: a
/// detail that does not fit is cut short; empty when not even the first two lines fit.
std::string format(const Answer& answer, size_t most);

/// The answer in `text`, or nothing when `text` is not one in exactly this form and version.
std::optional<Answer> parse(std::string_view text);

/// Whether an answer of this outcome is the last one for its command: every outcome but acting.
bool isFinal(Outcome outcome);

}  // namespace answer
