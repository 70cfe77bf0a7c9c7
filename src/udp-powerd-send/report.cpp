// What the operator is told once the answers are in, and the exit status that sums it up.
#include "report.h"

#include <string>
#include <unistd.h>

#include "address.h"
#include "output.h"

namespace {

constexpr std::string_view kActed = "%s 已执行: %s\n";
constexpr std::string_view kFailed = "%s 执行失败: %s: %v\n";
constexpr std::string_view kRefused = "%s 拒绝执行: %s: %v\n";
constexpr std::string_view kRefusedRepeat =
    "%s 拒绝执行: %s: %v (被拒绝的是重发的数据报: 第一个可能已执行，但其应答未到)\n";
constexpr std::string_view kNoReply = "%s 无应答: 已发送 %s 次，等待 %s 秒\n";
constexpr std::string_view kSummary = "%s: %s 台主机应答，%s 台已执行，%s 台执行失败，%s 台拒绝执行\n";
constexpr std::string_view kSendFailed = "发送失败: %v\n";
constexpr std::string_view kFewer = "已执行的主机少于预期: %s 台，预期 %s 台\n";

// The daemon's own entry for each refusal that it answers.
std::string_view refusalName(std::string_view word)
{
    if (word == answer::kWrongDestination)
        return "签名指令的目的地址不符";
    if (word == answer::kOutsideWindow)
        return "签名时间超出允许范围";
    if (word == answer::kBeforeStart)
        return "签名早于本次启动";
    if (word == answer::kAfterStart)
        return "签名时间在本次启动后5秒内";
    return "重放的签名指令";
}

std::string secondsText(int ms)
{
    std::string text = std::to_string(ms / 1000);
    if (ms % 1000 != 0) {
        std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
        text += "." + fraction.substr(0, fraction.find_last_not_of('0') + 1);
    }
    return text;
}

}  // namespace

int report(const std::vector<Exchange>& exchanges, int waitMs, const std::optional<int>& expect)
{
    bool notActed = false, unanswered = false, unsent = false;
    int acted = 0;
    for (const Exchange& exchange : exchanges) {
        if (!exchange.failure.empty()) {
            writeAll(STDERR_FILENO, fill(kSendFailed, {exchange.failure}));
            unsent = true;
            continue;
        }
        int failed = 0, refused = 0;
        for (const HostAnswer& reply : exchange.answers) {
            const answer::Answer& a = reply.answer;
            if (a.outcome == answer::Outcome::kActed) {
                consoleWrite(Priority::kInfo, kActed, {reply.from, a.line});
                ++acted;
            } else if (a.outcome == answer::Outcome::kFailed) {
                consoleWrite(Priority::kInfo, kFailed, {reply.from, a.line, a.detail});
                ++failed;
            } else {
                consoleWrite(Priority::kInfo, settles(reply) ? kRefused : kRefusedRepeat, {reply.from, refusalName(a.refusal), a.detail});
                ++refused;
            }
        }
        notActed = notActed || failed > 0 || refused > 0;
        const Target& target = *exchange.target;
        std::string to = addressText(target.address, target.length);
        if (exchange.answers.empty()) {
            consoleWrite(Priority::kInfo, kNoReply, {to, std::to_string(exchange.sends), secondsText(waitMs)});
            unanswered = true;
        }
        if (target.many)
            consoleWrite(Priority::kInfo, kSummary, {to, std::to_string(exchange.answers.size()),
                                    std::to_string(exchange.answers.size() - failed - refused), std::to_string(failed),
                                    std::to_string(refused)});
    }
    if (expect && acted < *expect) {
        writeAll(STDERR_FILENO, fill(kFewer, {std::to_string(acted), std::to_string(*expect)}));
        unanswered = true;
    }
    // A refusal or failure outweighs what was not sent here, and that what did not answer.
    if (notActed)
        return kNotActed;
    if (unsent)
        return kLocalFailure;
    return unanswered ? kNoAnswer : kAllActed;
}
