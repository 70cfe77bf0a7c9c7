// The sender's command line: its options and operands, the usage and the help.
#include "arguments.h"

#include <algorithm>
#include <charconv>
#include <getopt.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "errtext.h"
#include "trim.h"

// The `extern` declaration in arguments.h gives this constant external linkage; a const at
// namespace scope without one would be private to this file.
const std::string_view kCommandWords[3] = {"stop", "shutdown", "reboot"};

const std::string_view kUsage =
    "用法: udp-powerd-send [-46nv] [-i KEY] [-a ADDRESS] [-w SECONDS] [--expect N] WORD HOST...\n";

// The first line repeats kUsage, and the default wait of 10 seconds repeats Options::waitMs, so a
// change to either belongs here too.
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
    "  -w SECONDS    等待应答的秒数 (默认 10；单个主机的最终应答一到即结束)\n"
    "  --expect N    至少 N 台主机已执行才算成功 (广播)；接收缓冲区按 N 台主机的应答准备\n"
    "  -n            只检查并显示指令和数据报大小，不签名，不发送\n"
    "  -v            显示密钥指纹、ssh-keygen 的输出和被忽略的数据报\n"
    "  -h, --help    显示本帮助\n"
    "  --version     显示版本\n"
    "\n"
    "选项可以写在 WORD 和 HOST 之前或之后。\n"
    "\n"
    "退出状态: 0 全部已执行；1 有主机拒绝执行或执行失败；2 参数错误；3 应答不足；\n"
    "          4 发送前在本机失败 (密钥、口令、签名、地址)\n";

namespace {

// Long options without a letter get values above any char, so they cannot collide with a short
// option in the switch or in optopt.
constexpr int kExpect = 256;
constexpr int kVersion = 257;
constexpr int kMostWaitMs = 600'000;

// "0.5", "3", "10.25": seconds as milliseconds, 0.1 s to 600 s; nothing for anything else.
std::optional<int> parseSeconds(std::string_view text)
{
    size_t point = text.find('.');
    std::string_view whole = text.substr(0, point);
    std::string_view fraction = point == std::string_view::npos ? "" : text.substr(point + 1);
    // Three digits at most on either side keep the sum far within int. Signs, ".5" and "5." are
    // refused here, so from_chars below sees digits only and its result needs no check.
    if (whole.empty() || whole.size() > 3 || fraction.size() > 3 || (point != std::string_view::npos && fraction.empty()) ||
        whole.find_first_not_of("0123456789") != std::string_view::npos ||
        fraction.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    int seconds = 0, part = 0;
    std::from_chars(whole.data(), whole.data() + whole.size(), seconds);
    // Padding on the right gives the fraction its place value: in "10.25" the "25" becomes "250",
    // so the result is 10 * 1000 + 250 = 10250 ms. "0.05" comes to 50 ms and falls below the
    // minimum.
    std::string thousandths(fraction);
    thousandths.resize(3, '0');
    std::from_chars(thousandths.data(), thousandths.data() + 3, part);
    int ms = seconds * 1000 + part;
    if (ms < 100 || ms > kMostWaitMs)
        return std::nullopt;
    return ms;
}

std::optional<int> parseCount(std::string_view text)
{
    int count = 0;
    // from_chars stops at the first character that does not fit, so `end` must reach the end of
    // the text: "12x" is refused. A number too large for int sets `err`, and "-3" parses but fails
    // the lower bound.
    auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), count);
    if (text.empty() || err != std::errc{} || end != text.data() + text.size() || count < 1 || text[0] == '+')
        return std::nullopt;
    return count;
}


// The name of the option that getopt_long refused: "-x", or "--force" without its "=VALUE".
std::string refusedOption(char* argv[])
{
    if (optopt == kExpect)
        return "--expect";
    if (optopt == kVersion)
        return "--version";
    // A refused short option is named from optopt, since argv may hold a cluster: in "-nx" only
    // "-x" is wrong. An unknown long option leaves optopt at 0, and "--help=1" sets it to 'h';
    // both are named as written, up to the "=".
    if (optopt != 0 && optopt != 'h')
        return std::string("-") + static_cast<char>(optopt);
    std::string_view written = argv[optind - 1];
    return std::string(written.substr(0, written.find('=')));
}

}  // namespace

// `ask` starts as kUsage and becomes kSend only at the end, so an early return with a problem is a
// usage mistake. Options take effect from left to right: the last of -4 and -6 wins, and -h
// returns before anything after it is looked at.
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
    opterr = 0;  // the problem is named below, with the usage after it
    optind = 1;
    // Options anywhere among the operands, as GNU getopt permutes them; ":" tells a missing
    // value from an unknown option.
    for (int option; (option = getopt_long(argc, argv, ":i:a:46w:nvh", kLong, nullptr)) != -1;) {
        switch (option) {
        case 'i': options.key = optarg; break;
        case 'a': options.signedAddress = optarg; break;
        case '4': options.family = AF_INET; break;
        case '6': options.family = AF_INET6; break;
        case 'n': options.dryRun = true; break;
        case 'v': options.verbose = true; break;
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
        case ':': arguments.problem = refusedOption(argv) + " needs a value"; return arguments;
        default: {
            std::string name = refusedOption(argv);
            // getopt_long returns '?' both for an unknown option and for a value given to one that
            // takes none. optopt tells them apart: "--version=2" leaves kVersion there.
            bool known = optopt == 'h' || optopt == kVersion;
            arguments.problem = quotedText(name) + (known ? ": takes no value" : ": no such option");
            return arguments;
        }
        }
    }
    if (argc - optind < 1) {
        arguments.problem = "no WORD and no HOST";
        return arguments;
    }
    if (argc - optind < 2) {
        arguments.problem = "no HOST after " + quotedText(argv[optind]);
        return arguments;
    }
    options.word = argv[optind];
    options.hosts.assign(argv + optind + 1, argv + argc);
    if (options.signedAddress && options.hosts.size() > 1) {
        arguments.problem = "-a names the address signed for one HOST only";
        return arguments;
    }
    arguments.ask = Arguments::Ask::kSend;
    return arguments;
}

namespace {

// The optimal string alignment distance: insertions, deletions, substitutions and swaps of two
// neighbours, each counting one, as a typing slip makes them.
size_t distance(std::string_view a, std::string_view b)
{
    // d[i][j] is the cost of turning the first i characters of `a` into the first j of `b`; column
    // 0 is pure deletion and row 0 pure insertion.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i)
        for (size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            // A swap costs one instead of two substitutions: "sotp" is at distance 1 from "stop".
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

}  // namespace

bool isCommandWord(std::string_view word)
{
    for (std::string_view known : kCommandWords)
        if (word == known)
            return true;
    return false;
}

// The view returned points into kCommandWords, not into `word`, so it outlives the argument.
std::optional<std::string_view> nearestWord(std::string_view word)
{
    // White space around it and capitals are the daemon's refusals too, but plain slips.
    std::string lower(trimSpace(word));
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    std::optional<std::string_view> nearest;
    size_t best = 3;  // two slips at most, and fewer than half the word's letters
    for (std::string_view known : kCommandWords) {
        size_t d = distance(lower, known);
        // For "stop" one slip is the limit, as 2 * 2 < 4 fails, while "reboot" and "shutdown"
        // allow two. So "Rebot" gives "reboot" and "sp" gives nothing. On equal distance the
        // earlier word stays.
        if (d < best && 2 * d < known.size()) {
            best = d;
            nearest = known;
        }
    }
    return nearest;
}
