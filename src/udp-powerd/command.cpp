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

}  // namespace

void handleCommand(std::string_view text)
{
    handleSignedCommand(text, [] {});
}

CommandOutcome handleSignedCommand(std::string_view text, const std::function<void()>& starting)
{
    std::string_view word = trimSpace(text);
    if (word == "stop" || word == "shutdown") {
        starting();
        Status failure = power::shutdown();
        if (failure)
            logEntry(Priority::kErr, kPowerOffFailed, {failure->text});
        return CommandOutcome{true, std::move(failure)};
    }
    if (word == "reboot") {
        starting();
        Status failure = power::reboot();
        if (failure)
            logEntry(Priority::kErr, kRestartFailed, {failure->text});
        return CommandOutcome{true, std::move(failure)};
    }
    logEntry(Priority::kWarning, kUnknownCommand, {word});
    return CommandOutcome{false, std::nullopt};
}
