// What the operator is told once the answers are in, and the exit status that sums it up.
#include "report.h"

#include <string>
#include <unistd.h>

#include "address.h"
#include "errtext.h"
#include "output.h"

namespace {

// The calls below list their values in the order of the markers here, so a marker that moves or is
// added must change its call too.
constexpr std::string_view kActed = "%s 已执行: %s\n";
constexpr std::string_view kFailed = "%s 执行失败: %s: %v\n";
constexpr std::string_view kRefused = "%s 拒绝执行: %s: %v\n";
constexpr std::string_view kActingOnly = "%s 正在执行，最终应答未到: %s\n";
constexpr std::string_view kRepeatRefused =
    "%s 结果未知: %s: 重发的数据报被拒绝为重放 (第一个已到达该主机，但其应答未到)\n";
constexpr std::string_view kNoReply = "%s 无应答: 已发送 %s 次，等待 %s 秒\n";
constexpr std::string_view kPortUnreachable =
    "%s 无应答: 已发送 %s 次，等待 %s 秒；端口 8822 不可达 (该主机上没有 udp-powerd 在接收)\n";
constexpr std::string_view kSummary = "%s: %s 台主机应答，%s 台已执行，%s 台执行失败，%s 台拒绝执行\n";
constexpr std::string_view kSummaryUnknown =
    "%s: %s 台主机应答，%s 台已执行，%s 台执行失败，%s 台拒绝执行，%s 台结果未知\n";
constexpr std::string_view kDropped =
    "%s: 本机丢失了 %s 个应答 (接收缓冲区已满)，已执行的主机可能多于所报告的\n";
constexpr std::string_view kIgnored =
    "%s: 忽略了 %s 个数据报: %s 个来源不符，%s 个不是本指令的应答，%s 个是重复的应答\n";
constexpr std::string_view kBuffer = "%s: 接收缓冲区 %s 字节\n";
constexpr std::string_view kCauses =
    "可能的原因: 主机未为本机的地址列出签名密钥 %s；主机列出了本机的地址但没有密钥 (签名指令不被当作指令，不应答)；"
    "主机启动后的前 5 秒；防火墙拦截了 UDP 端口 8822 或其应答；主机已关机或不可达\n";
constexpr std::string_view kSendFailed = "发送失败: %v\n";
constexpr std::string_view kFewer = "已执行的主机少于预期: %s 台，预期 %s 台\n";
constexpr std::string_view kFewerLost =
    "应答少于预期: %s 台已执行，预期 %s 台；本机丢失了 %s 个应答，已执行的主机可能更多\n";

// The daemon's own entry for each refusal that it answers.
std::string_view refusalName(std::string_view word)
{
    // The order of the tests does not matter, since each compares the whole word.
    if (word == answer::kWrongDestination)
        return "签名指令的目的地址不符";
    if (word == answer::kOutsideWindow)
        return "签名时间超出允许范围";
    if (word == answer::kBeforeStart)
        return "签名早于本次启动";
    if (word == answer::kAfterStart)
        return "签名时间在本次启动后5秒内";
    // Any word not matched above ends here, so a new refusal word without its own test would be
    // shown as a replay.
    return "重放的签名指令";
}

// Milliseconds as decimal seconds without trailing zeros: 3000 gives "3", 1500 gives "1.5".
std::string secondsText(int ms)
{
    std::string text = std::to_string(ms / 1000);
    if (ms % 1000 != 0) {
        // Adding 1000 keeps the leading zeros of the fraction: for 2050 the remainder 50 becomes
        // "1050", then "050", and the text ends as "2.05".
        std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
        text += "." + fraction.substr(0, fraction.find_last_not_of('0') + 1);
    }
    return text;
}


// What became of one exchange, counted over its hosts.
struct Tally {
    // Each answer raises exactly one of these, so together they add up to the number of answers in
    // the exchange.
    int acted = 0, failed = 0, refused = 0, unknown = 0;
};

// One line for what `host` answered, counted into `tally`.
void reportHost(const std::string& shown, const HostAnswer& host, const std::string& line, Tally& tally)
{
    const answer::Answer& a = host.answer;
    // An empty text means that only the interim answer came. This is tested first because there is
    // no final line to print, so the command's own `line` stands in for `a.line`.
    if (host.text.empty()) {
        consoleWrite(Priority::kInfo, kActingOnly, {shown, line});
        ++tally.unknown;
    } else if (!settles(host)) {
        // This must come before the outcome is looked at: otherwise such an answer would fall
        // through to the last branch and count as a refusal, though the host may have acted.
        consoleWrite(Priority::kInfo, kRepeatRefused, {shown, a.line});
        ++tally.unknown;
    } else if (a.outcome == answer::Outcome::kActed) {
        consoleWrite(Priority::kInfo, kActed, {shown, a.line});
        ++tally.acted;
    } else if (a.outcome == answer::Outcome::kFailed) {
        consoleWrite(Priority::kInfo, kFailed, {shown, a.line, escapedText(a.detail)});
        ++tally.failed;
    } else {
        // The reason takes the place that the command line has in the other messages.
        consoleWrite(Priority::kInfo, kRefused, {shown, refusalName(a.refusal), escapedText(a.detail)});
        ++tally.refused;
    }
}

}  // namespace

int report(const std::vector<Exchange>& exchanges, const Reporting& how)
{
    // These gather over all exchanges and are weighed only at the end, so one bad exchange does
    // not keep the others from being reported.
    bool notActed = false, unsent = false, uncertain = false;
    int acted = 0, silent = 0;
    uint32_t lost = 0;
    for (const Exchange& exchange : exchanges) {
        // Nothing was sent, so there are no answers to count: the exchange is neither silent nor
        // uncertain, and `target` is not touched.
        if (!exchange.failure.empty()) {
            writeAll(STDERR_FILENO, fill(kSendFailed, {exchange.failure}));
            unsent = true;
            continue;
        }
        const Target& target = *exchange.target;
        std::string shown = hostText(target);
        Tally tally;
        for (const HostAnswer& host : exchange.answers)
            reportHost(target.many ? host.from : shown, host, exchange.line, tally);
        // For a broadcast or multicast this line is followed by a summary full of zeros.
        if (exchange.answers.empty()) {
            consoleWrite(Priority::kInfo, exchange.portUnreachable ? kPortUnreachable : kNoReply,
                         {shown, std::to_string(exchange.sends), secondsText(how.waitMs)});
            ++silent;
        }
        if (target.many) {
            std::string answered = std::to_string(exchange.answers.size());
            std::string counts[] = {std::to_string(tally.acted), std::to_string(tally.failed),
                                    std::to_string(tally.refused), std::to_string(tally.unknown)};
            if (tally.unknown == 0)
                consoleWrite(Priority::kInfo, kSummary, {shown, answered, counts[0], counts[1], counts[2]});
            else
                consoleWrite(Priority::kInfo, kSummaryUnknown, {shown, answered, counts[0], counts[1], counts[2], counts[3]});
        }
        // A drop count that is absent is treated as zero.
        uint32_t dropped = exchange.dropped.value_or(0);
        if (dropped > 0)
            consoleWrite(Priority::kInfo, kDropped, {shown, std::to_string(dropped)});
        if (how.verbose) {
            const Ignored& ignored = exchange.ignored;
            int all = ignored.source + ignored.notAnswer + ignored.repeated;
            if (all > 0)
                consoleWrite(Priority::kInfo, kIgnored, {shown, std::to_string(all), std::to_string(ignored.source),
                                                         std::to_string(ignored.notAnswer), std::to_string(ignored.repeated)});
            if (target.many)
                consoleWrite(Priority::kInfo, kBuffer, {shown, std::to_string(exchange.buffer)});
        }
        notActed = notActed || tally.failed > 0 || tally.refused > 0;
        // A dropped answer may have come from a host that acted, so it leaves the result as open
        // as an unknown one does.
        uncertain = uncertain || tally.unknown > 0 || dropped > 0;
        acted += tally.acted;
        lost += dropped;
    }
    // Printed once, however many exchanges stayed silent.
    if (silent > 0)
        consoleWrite(Priority::kInfo, kCauses, {how.fingerprint});
    bool tooFew = false;
    if (how.expect) {
        // With --expect, the count of hosts that acted decides; a host that did not answer
        // counts only there.
        tooFew = acted < *how.expect;
        // With 3 expected, 2 acted and 1 answer lost, the third host may have acted too, so the
        // message says so; the exit status is the same either way.
        if (tooFew && lost > 0)
            writeAll(STDERR_FILENO, fill(kFewerLost, {std::to_string(acted), std::to_string(*how.expect),
                                                      std::to_string(lost)}));
        else if (tooFew)
            writeAll(STDERR_FILENO, fill(kFewer, {std::to_string(acted), std::to_string(*how.expect)}));
    } else {
        // Without an expected count, a single silent exchange, unknown result or dropped answer is
        // enough.
        tooFew = silent > 0 || uncertain;
    }
    // A refusal or failure outweighs what was not sent here, and that what did not answer.
    if (notActed)
        return kNotActed;
    if (unsent)
        return kLocalFailure;
    // With --expect 2, two hosts that acted and a third that stayed silent give kAllActed; had the
    // third refused, kNotActed would have been returned above.
    return tooFew ? kNoAnswer : kAllActed;
}
