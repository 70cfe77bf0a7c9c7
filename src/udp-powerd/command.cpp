// The command interpreter: a command text becomes a command word and its power action.
#include "command.h"

#include <utility>

#include "failure.h"
#include "output.h"
#include "power.h"
#include "trim.h"

namespace {

constexpr std::string_view kPowerOffFailed = "关机失败: %v\n";
constexpr std::string_view kRestartFailed = "重启失败: %v\n";
constexpr std::string_view kUnknownCommand = "未知指令: %s\n";

// The interpreter itself; `report` gets the outcome. Made twice, so that handleCommand, whose
// report does nothing, costs what it did before answers existed.
template <class Report>
void interpret(std::string_view text, Report report)
{
    std::string_view word = trimSpace(text);
    if (word == "stop" || word == "shutdown") {
        Status failure = power::shutdown();
        if (failure)
            logEntry(Priority::kErr, kPowerOffFailed, {failure->text});
        report(CommandOutcome{true, std::move(failure)});
    } else if (word == "reboot") {
        Status failure = power::reboot();
        if (failure)
            logEntry(Priority::kErr, kRestartFailed, {failure->text});
        report(CommandOutcome{true, std::move(failure)});
    } else {
        logEntry(Priority::kWarning, kUnknownCommand, {word});
        report(CommandOutcome{false, std::nullopt});
    }
}

}  // namespace

void handleCommand(std::string_view text)
{
    interpret(text, [](CommandOutcome&&) {});
}

CommandOutcome handleSignedCommand(std::string_view text)
{
    CommandOutcome outcome;
    interpret(text, [&](CommandOutcome&& reported) { outcome = std::move(reported); });
    return outcome;
}
