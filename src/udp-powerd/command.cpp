// The command interpreter: a command text becomes a command word and its power action.
#include "command.h"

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
    std::string_view word = trimSpace(text);
    if (word == "stop" || word == "shutdown") {
        if (Status failure = power::shutdown())
            logEntry(Priority::kErr, kPowerOffFailed, {failure->text});
    } else if (word == "reboot") {
        if (Status failure = power::reboot())
            logEntry(Priority::kErr, kRestartFailed, {failure->text});
    } else {
        logEntry(Priority::kWarning, kUnknownCommand, {word});
    }
}
