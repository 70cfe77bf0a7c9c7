// The sender's entry: a command checked, signed with the administrator's SSH key for each host,
// sent to udp-powerd on port 8822, and the hosts' answers reported.
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "address.h"
#include "arguments.h"
#include "errtext.h"
#include "exchange.h"
#include "key.h"
#include "output.h"
#include "report.h"
#include "sign.h"
#include "target.h"
#include "tool.h"

namespace {

constexpr size_t kMostPayload = 1024;  // what the daemon reads of a datagram
// The daemon takes a command up to 30 s behind its clock. Signing that took longer than this
// leaves too little of that for the resends and for clocks a few seconds apart.
constexpr std::time_t kLatestSend = 25;

constexpr std::string_view kVersionText = "udp-powerd-send " UDP_POWERD_VERSION "\n";
constexpr std::string_view kBadArgument = "参数错误: %v\n";
constexpr std::string_view kUnknownWord = "未知指令: %v (可用指令: stop, shutdown, reboot)\n";
constexpr std::string_view kNearWord = "未知指令: %v (可用指令: stop, shutdown, reboot)；是否要用 %s？\n";
constexpr std::string_view kKeyUsed = "签名密钥: %s (%s)\n";
constexpr std::string_view kNoKey = "签名密钥不可用: %v\n";
constexpr std::string_view kNoTarget = "目标地址不可用: %v\n";
constexpr std::string_view kTooLong = "指令过长: %v\n";
constexpr std::string_view kSignFailed = "签名失败: %v\n";
constexpr std::string_view kTooSlow = "签名耗时过长，未发送: %v\n";
constexpr std::string_view kFailed = "发送失败: %v\n";
constexpr std::string_view kDryRun = "试运行，未发送: %s 字节到 %s: %s\n";
constexpr std::string_view kSent = "已发送 %s 字节到 %s: %s\n";

// Standard streams that are closed go to the null device, or the pipes made for ssh-keygen
// could land on 0 or 1 and be overwritten by its own. An inherited ignore of SIGCHLD would let
// the kernel reap ssh-keygen, and its exit status would be lost.
void prepareProcess()
{
    for (int fd = 0; fd <= 2; ++fd) {
        // The lowest free descriptor is fd itself, since those below it are open.
        if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) != fd)
            _exit(1);
    }
    signal(SIGCHLD, SIG_DFL);
    cleanUpOnSignals();
}

// A local failure before anything was sent.
int fail(std::string_view format, std::string_view text)
{
    writeAll(STDERR_FILENO, fill(format, {text}));
    return kLocalFailure;
}

int send(const Options& options)
{
    // Exactly the daemon's words: anything else is refused there, so nothing else goes out.
    if (!isCommandWord(options.word)) {
        std::optional<std::string_view> near = nearestWord(options.word);
        writeAll(STDERR_FILENO, near ? fill(kNearWord, {quotedText(options.word), *near})
                                     : fill(kUnknownWord, {quotedText(options.word)}));
        return kUsageError;
    }
    // Gone once the lines are signed: nothing of it is left while the answers are awaited.
    std::optional<ScratchDir> scratch;
    scratch.emplace();
    if (Status failed = scratch->make())
        return fail(kFailed, failed->text);
    Result<SigningKey> key = chooseKey(options.key, *scratch);
    if (!key.ok())
        return fail(kNoKey, key.failure());
    std::string keyFingerprint = fingerprint(key.value());
    if (options.verbose)
        consoleWrite(Priority::kInfo, kKeyUsed, {keyFingerprint, key.value().shown});
    std::vector<Target> targets;
    for (const std::string& host : options.hosts) {
        Result<Target> target = resolveTarget(host, options.family, options.signedAddress);
        if (!target.ok())
            return fail(kNoTarget, target.failure());
        // A host named twice (or a name and its address) gets one command: a second one, with
        // the same line, would only be refused as replayed.
        bool named = false;
        for (const Target& earlier : targets)
            named = named || (earlier.destination == target.value().destination &&
                              addressText(earlier.address, earlier.length) ==
                                  addressText(target.value().address, target.value().length));
        if (!named)
            targets.push_back(target.value());
    }

    std::time_t dated = std::time(nullptr);
    if (dated <= 0)
        return fail(kFailed, "the clock is not past 1970");
    std::vector<std::string> lines;
    size_t armor = armorSize(key.value());
    for (const Target& target : targets) {
        lines.push_back(options.word + " " + std::to_string(dated) + " " + target.destination);
        size_t size = lines.back().size() + 1 + armor;
        if (size > kMostPayload)
            return fail(kTooLong, target.host + ": the signed command would be " + std::to_string(size) +
                                      " bytes, more than the " + std::to_string(kMostPayload) +
                                      " bytes that the daemon reads");
    }
    // A dry run checks the passphrase too: without a terminal, the real run would stop there.
    if (Status failed = checkPassphrase(key.value()))
        return fail(kNoKey, failed->text);
    if (options.dryRun) {
        for (size_t i = 0; i < targets.size(); ++i)
            consoleWrite(Priority::kInfo, kDryRun, {std::to_string(lines[i].size() + 1 + armor), hostText(targets[i]),
                                                    lines[i]});
        return kAllActed;
    }
    Result<std::vector<std::string>> armors = signLines(lines, key.value(), *scratch, options.verbose);
    scratch.reset();
    if (!armors.ok())
        return fail(kSignFailed, armors.failure());
    std::time_t took = std::time(nullptr) - dated;
    if (took > kLatestSend)
        return fail(kTooSlow, "signing took " + std::to_string(took) +
                                  " s, and the host takes a command only up to 30 s after it was dated; let "
                                  "ssh-agent hold the key (ssh-add), so that no passphrase is typed while it waits");

    std::vector<Exchange> exchanges;
    for (size_t i = 0; i < targets.size(); ++i) {
        Exchange exchange;
        exchange.target = &targets[i];
        exchange.line = lines[i];
        exchange.payload = lines[i] + "\n" + armors.value()[i];
        // ssh-keygen's armor has one length for a key, and that was checked above; this holds
        // should another ssh-keygen wrap it otherwise.
        if (exchange.payload.size() > kMostPayload)
            return fail(kTooLong, targets[i].host + ": the signed command is " + std::to_string(exchange.payload.size()) +
                                      " bytes, more than the " + std::to_string(kMostPayload) +
                                      " bytes that the daemon reads");
        exchanges.push_back(std::move(exchange));
    }
    Waiting waiting;
    waiting.totalMs = options.waitMs;
    if (options.expect)
        waiting.hosts = *options.expect;
    exchange(exchanges, waiting, [](const Exchange& sent) {
        consoleWrite(Priority::kInfo, kSent, {std::to_string(sent.payload.size()), hostText(*sent.target), sent.line});
    });
    return report(exchanges, Reporting{options.waitMs, options.expect, keyFingerprint, options.verbose});
}

}  // namespace

int main(int argc, char* argv[])
{
    prepareProcess();
    Arguments arguments = parseArguments(argc, argv);
    switch (arguments.ask) {
    case Arguments::Ask::kHelp:
        writeAll(STDOUT_FILENO, kHelp);
        return 0;
    case Arguments::Ask::kVersion:
        writeAll(STDOUT_FILENO, kVersionText);
        return 0;
    case Arguments::Ask::kUsage:
        if (!arguments.problem.empty())
            writeAll(STDERR_FILENO, fill(kBadArgument, {arguments.problem}));
        writeAll(STDERR_FILENO, kUsage);
        return kUsageError;
    case Arguments::Ask::kSend:
        break;
    }
    return send(arguments.options);
}
