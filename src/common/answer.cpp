// The answer that the daemon sends back for a signed command: its text on the wire.
#include "answer.h"

namespace answer {

namespace {

constexpr std::string_view kActing = "acting";
constexpr std::string_view kActed = "acted";
constexpr std::string_view kFailed = "failed";
constexpr std::string_view kRefused = "refused";

std::string_view outcomeWord(Outcome outcome)
{
    switch (outcome) {
    case Outcome::kActing: return kActing;
    case Outcome::kActed: return kActed;
    case Outcome::kFailed: return kFailed;
    case Outcome::kRefused: return kRefused;
    }
    return kFailed;  // not reached: every outcome is named above
}

bool isRefusalWord(std::string_view word)
{
    return word == kWrongDestination || word == kOutsideWindow || word == kBeforeStart || word == kAfterStart ||
           word == kReplayed;
}

// The first line of `text` without its line feed, and `text` moved past it; nothing when no
// line feed ends it.
std::optional<std::string_view> takeLine(std::string_view& text)
{
    size_t feed = text.find('\n');
    if (feed == std::string_view::npos)
        return std::nullopt;
    std::string_view line = text.substr(0, feed);
    text.remove_prefix(feed + 1);
    return line;
}

// Acting and acted say all in their first line; the others have a line of detail.
bool hasDetail(Outcome outcome)
{
    return outcome == Outcome::kFailed || outcome == Outcome::kRefused;
}

}  // namespace

bool isFinal(Outcome outcome)
{
    return outcome != Outcome::kActing;
}

std::string format(const Answer& answer, size_t most)
{
    std::string text(kVersion);
    text += ' ';
    text += outcomeWord(answer.outcome);
    if (answer.outcome == Outcome::kRefused) {
        text += ' ';
        text += answer.refusal;
    }
    text += '\n';
    text += answer.line;
    text += '\n';
    // A failure or refusal has a line of detail, even if none of it fits.
    size_t least = text.size() + (hasDetail(answer.outcome) ? 1 : 0);
    if (least > most)
        return {};
    if (hasDetail(answer.outcome)) {
        // A line feed in the detail would pass for a line of the form; none of the daemon's
        // texts has one, and a cut one stays a single line all the same.
        std::string_view detail = answer.detail.substr(0, answer.detail.find('\n'));
        text += detail.substr(0, most - text.size() - 1);
        text += '\n';
    }
    return text;
}

std::optional<Answer> parse(std::string_view text)
{
    std::optional<std::string_view> head = takeLine(text);
    std::optional<std::string_view> line = head ? takeLine(text) : std::nullopt;
    if (!line || line->empty() || !head->starts_with(kVersion) || head->substr(kVersion.size(), 1) != " ")
        return std::nullopt;
    std::string_view words = head->substr(kVersion.size() + 1);
    Answer answer;
    answer.line = *line;
    if (words == kActing || words == kActed) {
        answer.outcome = words == kActing ? Outcome::kActing : Outcome::kActed;
        return text.empty() ? std::optional<Answer>(answer) : std::nullopt;
    }
    if (words == kFailed) {
        answer.outcome = Outcome::kFailed;
    } else if (words.starts_with(kRefused) && words.substr(kRefused.size(), 1) == " " &&
               isRefusalWord(words.substr(kRefused.size() + 1))) {
        answer.outcome = Outcome::kRefused;
        answer.refusal = words.substr(kRefused.size() + 1);
    } else {
        return std::nullopt;
    }
    std::optional<std::string_view> detail = takeLine(text);
    if (!detail || !text.empty())
        return std::nullopt;
    answer.detail = *detail;
    return answer;
}

}  // namespace answer
