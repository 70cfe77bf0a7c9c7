// The checker's entry: a senders file read by the daemon's own code and rules, its traps, and
// what one sender may do under it. Needs neither root nor the port.
#include <cstdio>
#include <ctime>
#include <getopt.h>
#include <optional>
#include <pwd.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "account.h"
#include "address.h"
#include "output.h"
#include "senders.h"
#include "sshsig.h"
#include "warnings.h"

namespace {

// The user that the packaged unit runs the daemon as: the one owner besides root whose file it takes.
constexpr const char* kServiceUser = "udp-powerd";

constexpr std::string_view kUsage = "用法: udp-powerd-check [--strict] [--sender ADDRESS] [FILE]\n";
constexpr std::string_view kHelp =
    "用法: udp-powerd-check [--strict] [--sender ADDRESS] [FILE]\n"
    "按 udp-powerd 自己的代码和规则检查授权发送方文件 FILE (默认 %s)。\n"
    "\n"
    "  --sender ADDRESS  说明该地址可以发送哪些指令，以及是哪些行的规定\n"
    "  --strict          有警告时也以状态 1 退出\n"
    "  -h, --help        显示本帮助\n"
    "\n"
    "退出状态: 0 守护进程会接受该文件；1 不会接受 (--strict: 或有警告)；2 参数错误\n";
constexpr std::string_view kBadArgument = "参数错误: %v\n";
// The daemon's own entry for a file that it refuses at start.
constexpr std::string_view kRefused = "读取授权发送方失败: %v\n";
constexpr std::string_view kTaken = "授权发送方文件可用: %s: %s 个条目, %s 个密钥\n";
constexpr std::string_view kAbsent = "授权发送方文件不存在，无人获准: %s\n";
constexpr std::string_view kWarning = "警告: %s:%s: %v\n";
constexpr std::string_view kStrictFailed = "授权发送方文件有警告 (--strict): %s: %s 个\n";

constexpr int kRefusedStatus = 1;
constexpr int kUsageStatus = 2;

struct Arguments {
    bool strict = false;
    std::optional<std::string> sender;
    std::optional<std::string> file;
};

int usage(std::string_view why)
{
    writeAll(STDERR_FILENO, fill(kBadArgument, {why}) + std::string(kUsage));
    return kUsageStatus;
}

// The user besides root whose file the daemon takes, as the unit runs it; root alone when the
// package has not made that user.
uid_t daemonUser()
{
    const passwd* user = getpwnam(kServiceUser);
    return user == nullptr ? 0 : user->pw_uid;
}

}  // namespace

int main(int argc, char* argv[])
{
    enum { kStrict = 256, kSender };
    const option options[] = {{"strict", no_argument, nullptr, kStrict},
                              {"sender", required_argument, nullptr, kSender},
                              {"help", no_argument, nullptr, 'h'},
                              {nullptr, 0, nullptr, 0}};
    Arguments arguments;
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, "+h", options, nullptr)) != -1;) {
        if (c == kStrict) {
            arguments.strict = true;
        } else if (c == kSender) {
            arguments.sender = optarg;
        } else if (c == 'h') {
            writeAll(STDOUT_FILENO, fill(kHelp, {UDP_POWERD_SENDERS_PATH}));
            return 0;
        } else {
            return usage(optopt == kSender ? "--sender needs an ADDRESS" : "unknown option " + std::string(argv[optind - 1]));
        }
    }
    if (argc - optind > 1)
        return usage("one FILE at most");
    if (argc - optind == 1)
        arguments.file = argv[optind];
    std::optional<in6_addr> sender;
    if (arguments.sender) {
        sender = parseIp(*arguments.sender);
        if (!sender)
            return usage("not an IP address: " + *arguments.sender);
    }

    // Without FILE, the file that the daemon itself would read, as it reads it.
    std::string file = arguments.file ? *arguments.file : sendersFile(UDP_POWERD_SENDERS_PATH);
    bool mayBeAbsent = !arguments.file && !sendersFileNamed();
    std::vector<Senders::Line> lines;
    Result<Senders> senders = readSendersFile(file, mayBeAbsent, daemonUser(), &lines);
    if (!senders.ok()) {
        writeAll(STDERR_FILENO, fill(kRefused, {senders.failure()}));
        return kRefusedStatus;
    }
    if (senders.value().anyKeys()) {
        if (Status failure = sshsig::initialize()) {
            writeAll(STDERR_FILENO, fill(kRefused, {failure->text}));
            return kRefusedStatus;
        }
    }

    int64_t now = std::time(nullptr);
    std::vector<Warning> warnings = findWarnings(senders.value(), lines, now);
    std::string warned;
    for (const Warning& warning : warnings)
        warned += fill(kWarning, {file, std::to_string(warning.line), warning.text});
    writeAll(STDERR_FILENO, warned);
    if (sender)
        writeAll(STDOUT_FILENO, senderAccount(senders.value(), lines, *sender, now));
    if (arguments.strict && !warnings.empty()) {
        writeAll(STDERR_FILENO, fill(kStrictFailed, {file, std::to_string(warnings.size())}));
        return kRefusedStatus;
    }
    if (lines.empty() && mayBeAbsent && access(file.c_str(), F_OK) != 0) {
        writeAll(STDOUT_FILENO, fill(kAbsent, {file}));
        return 0;
    }
    writeAll(STDOUT_FILENO, fill(kTaken, {file, std::to_string(senders.value().entryCount()),
                                          std::to_string(senders.value().keyCount())}));
    return 0;
}
