// The sender's command line: its options and operands, the usage and the help.
#include "arguments.h"

#include <charconv>
#include <getopt.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "errtext.h"

// Turns the command line into an Arguments value that tells the caller whether to send, show the
// help or show the version. parseArguments reads the options with getopt_long, passing the values
// of -w and --expect through parseSeconds and parseCount, then takes the first operand as the word
// and the rest as hosts. It sets kSend only after every check has passed; an earlier return on bad
// input leaves ask at its initial value, with problem filled in where there is a specific reason.
// The word itself is not checked here.
const std::string_view kUsage =
    "用法: udp-powerd-send [-46nv] [-i KEY] [-a ADDRESS] [-w SECONDS] [--expect N] WORD HOST...\n";

const std::string_view kHelp =
    "用法: udp-powerd-send [-46nv] [-i KEY] [-a ADDRESS] [-w SECONDS] [--expect N] WORD HOST...\n"
    "向 HOST 上的 udp-powerd 发送一条用 SSH 密钥签名的指令，并等待其应答。\n"
    "\n"
    "指令 WORD: stop, shutdown (关机), reboot (重启)\n"
    "HOST: IP 地址、主机名、网段广播地址或 ff02::1%IFACE；可以有多个\n"
    "\n"
    "  -i KEY        签名密钥: 私钥文件、公钥文件 (私钥在 ssh-agent 中)，\n"
    "                或公钥本身 (\"ssh-ed25519 AAAA...\")；\n"
    "                默认 ~/.ssh/id_ed25519，没有时用 ssh-agent 的第一个 Ed25519 密钥\n"
    "  -a ADDRESS    签名的目的地址，代替 HOST 的地址 (NAT 之后的主机；仅限一个 HOST)\n"
    "  -4, -6        只用 IPv4 或 IPv6 地址\n"
    "  -w SECONDS    等待应答的秒数 (默认 3)\n"
    "  --expect N    已执行的主机少于 N 台时以状态 3 退出 (广播)\n"
    "  -n            只检查并显示指令和数据报大小，不签名，不发送\n"
    "  -v            显示 ssh-keygen 的输出\n"
    "  -h, --help    显示本帮助\n"
    "  --version     显示版本\n"
    "\n"
    "退出状态: 0 已执行；1 被拒绝、执行失败或未发送；2 参数错误；3 无应答\n";

namespace {

// Long options without a letter get values above any character, so they cannot collide with a
// short option in the switch.
constexpr int kExpect = 256;
constexpr int kVersion = 257;
constexpr int kMostWaitMs = 600'000;

// "0.5", "3", "10.25": seconds as milliseconds, 0.1 s to 600 s; nothing for anything else.
std::optional<int> parseSeconds(std::string_view text)
{
    size_t point = text.find('.');
    std::string_view whole = text.substr(0, point);
    std::string_view fraction = point == std::string_view::npos ? "" : text.substr(point + 1);
    // At most three digits on each side keep the sum within an int (999.999 gives 999999) and mean
    // that neither conversion below can fail. ".5", "3." and "1.2345" are refused.
    if (whole.empty() || whole.size() > 3 || fraction.size() > 3 || (point != std::string_view::npos && fraction.empty()) ||
        whole.find_first_not_of("0123456789") != std::string_view::npos ||
        fraction.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    int seconds = 0, part = 0;
    std::from_chars(whole.data(), whole.data() + whole.size(), seconds);
    std::string thousandths(fraction);
    // Padding on the right gives the digits their place value: in "10.25" the "25" becomes "250",
    // so the result is 10 * 1000 + 250 = 10250. Unpadded, it would count as 25 ms.
    thousandths.resize(3, '0');
    std::from_chars(thousandths.data(), thousandths.data() + 3, part);
    int ms = seconds * 1000 + part;
    // The limits apply to the sum, so "600.001" (600001) and "0.05" (50) are both refused.
    if (ms < 100 || ms > kMostWaitMs)
        return std::nullopt;
    return ms;
}

std::optional<int> parseCount(std::string_view text)
{
    int count = 0;
    auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), count);
    // from_chars stops at the first character that is not a digit, so "3x" yields 3 and only the
    // comparison of end refuses it. A number too large for an int sets err, and "-2" fails the
    // lower limit.
    if (text.empty() || err != std::errc{} || end != text.data() + text.size() || count < 1 || text[0] == '+')
        return std::nullopt;
    return count;
}

}  // namespace

Arguments parseArguments(int argc, char* argv[])
{
    static const option kLong[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, kVersion},
        {"expect", required_argument, nullptr, kExpect},
        {nullptr, 0, nullptr, 0},
    };
    Arguments arguments;
    Options& options = arguments.options;
    opterr = 0;  // the usage says it all
    // getopt keeps its position in this global; setting it starts each call at the first argument
    // after the program name.
    optind = 1;
    // "+": options only before the operands, as POSIX has it.
    for (int option; (option = getopt_long(argc, argv, "+i:a:46w:nvh", kLong, nullptr)) != -1;) {
        switch (option) {
        case 'i': options.key = optarg; break;
        case 'a': options.signedAddress = optarg; break;
        // When both -4 and -6 are given, the later one wins.
        case '4': options.family = AF_INET; break;
        case '6': options.family = AF_INET6; break;
        case 'n': options.dryRun = true; break;
        case 'v': options.verbose = true; break;
        // Returns at once, so nothing after -h is examined; a bad -w value before it is still
        // reported instead.
        case 'h': arguments.ask = Arguments::Ask::kHelp; return arguments;
        case kVersion: arguments.ask = Arguments::Ask::kVersion; return arguments;
        case 'w': {
            std::optional<int> ms = parseSeconds(optarg);
            if (!ms) {
                arguments.problem = "-w " + quotedText(optarg) + ": not a number of seconds from 0.1 to 600";
                return arguments;
            }
            options.waitMs = *ms;
            break;
        }
        case kExpect: {
            std::optional<int> count = parseCount(optarg);
            if (!count) {
                arguments.problem = "--expect " + quotedText(optarg) + ": not a number of hosts";
                return arguments;
            }
            options.expect = *count;
            break;
        }
        // getopt_long returns '?' for an unknown option or a missing value; problem stays unset.
        default: return arguments;
        }
    }
    // A word and at least one host are needed. For "-n stop a b", argc is 5 and optind 2, which
    // leaves three operands: the word and two hosts.
    if (argc - optind < 2)
        return arguments;
    options.word = argv[optind];
    options.hosts.assign(argv + optind + 1, argv + argc);
    // An option after the operands is a mistake in order, not a host named "-i".
    for (const std::string& host : options.hosts)
        if (host.starts_with('-'))
            return arguments;
    // This has to wait until the operands are read, since the number of hosts is not known while
    // -a is being handled.
    if (options.signedAddress && options.hosts.size() > 1) {
        arguments.problem = "-a names the address signed for one HOST only";
        return arguments;
    }
    arguments.ask = Arguments::Ask::kSend;
    return arguments;
}
