// libFuzzer harness for the answer to a signed command: any datagram, as the sender reads it,
// and any parts and size limit, as the daemon writes one.
//
// Properties:
// - whatever parses is in the one canonical form: written again within its own length, it is
//   the same bytes; its command line is not empty and no part holds a line feed;
// - an answer written from any parts is never longer than its limit; when it is written at all,
//   it parses back to the same outcome, refusal and command line, and to a detail that begins
//   the one given (cut, never added to).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "answer.h"
#include "check.h"

namespace {

constexpr std::string_view kRefusals[] = {answer::kWrongDestination, answer::kOutsideWindow, answer::kBeforeStart,
                                          answer::kAfterStart, answer::kReplayed};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);

    if (std::optional<answer::Answer> read = answer::parse(text)) {
        FUZZ_CHECK(!read->line.empty());
        for (std::string_view part : {read->refusal, read->line, read->detail})
            FUZZ_CHECK(part.find('\n') == std::string_view::npos);
        FUZZ_CHECK(answer::format(*read, text.size()) == text);
    }

    // The parts from the input: a selector byte, a limit byte, then the line and the detail
    // split at the first NUL. The line is the first line of what is left: a signed command
    // line never holds a line feed.
    if (size < 2)
        return 0;
    answer::Answer parts;
    parts.outcome = static_cast<answer::Outcome>(data[0] % 4);
    parts.refusal = parts.outcome == answer::Outcome::kRefused ? kRefusals[(data[0] / 4) % 5] : "";
    size_t most = static_cast<size_t>(data[1]) * 4;
    std::string_view rest = text.substr(2);
    size_t split = rest.find('\0');
    std::string_view line = rest.substr(0, split);
    line = line.substr(0, line.find('\n'));
    if (line.empty())
        return 0;
    parts.line = line;
    parts.detail = split == std::string_view::npos ? "" : rest.substr(split + 1);
    std::string written = answer::format(parts, most);
    FUZZ_CHECK(written.size() <= most);
    if (written.empty())
        return 0;
    std::optional<answer::Answer> back = answer::parse(written);
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(back->outcome == parts.outcome && back->refusal == parts.refusal && back->line == parts.line);
    bool bare = parts.outcome == answer::Outcome::kActing || parts.outcome == answer::Outcome::kActed;
    FUZZ_CHECK(!bare || back->detail.empty());
    FUZZ_CHECK(bare || parts.detail.starts_with(back->detail));
    return 0;
}
