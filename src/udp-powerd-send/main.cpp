// The sender's entry: one command line, signed with the administrator's SSH key, sent in one UDP
// datagram to udp-powerd on port 8822.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

#include "address.h"
#include "errtext.h"
#include "failure.h"
#include "output.h"
#include "sign.h"
#include "sshsig.h"
#include "trim.h"

namespace {

constexpr const char* kPort = "8822";
constexpr size_t kMostPayload = 1024;                  // what the daemon reads of a datagram
constexpr std::string_view kDefaultKey = "/.ssh/id_ed25519";  // under $HOME

constexpr std::string_view kUsage = "usage: udp-powerd-send [-i KEY] [-a ADDRESS] WORD HOST\n";
constexpr std::string_view kFailed = "udp-powerd-send: %v\n";
constexpr std::string_view kSent = "已发送 %s 字节到 %s: %s\n";

struct Options {
    std::string key;
    std::optional<std::string> signedAddress;  // -a
    std::string word;
    std::string host;
};

// Where the datagram goes, and the address that its command line names.
struct Target {
    sockaddr_storage address{};
    socklen_t length = 0;
    std::string destination;  // no zone, no brackets
};

struct Sent {
    size_t bytes;
    std::string to;
    std::string line;
};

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
}

// The options and operands, or nothing when they do not fit the usage.
std::optional<Options> parseArguments(int argc, char* argv[])
{
    Options options;
    opterr = 0;  // the usage says it all
    // "+": options only before the operands, as POSIX has it.
    for (int option; (option = getopt(argc, argv, "+i:a:")) != -1;) {
        if (option == 'i')
            options.key = optarg;
        else if (option == 'a')
            options.signedAddress = optarg;
        else
            return std::nullopt;
    }
    if (argc - optind != 2)
        return std::nullopt;
    options.word = argv[optind];
    options.host = argv[optind + 1];
    return options;
}

// The command word is the line's first field: no white space, which would split it, and no
// control character, which the daemon's console would pass on to a terminal. White space is what
// the daemon trims, so the word holds some where a piece of it trims to nothing: UTF-8 encodes
// every white space character in at most 3 bytes, and no character begins inside another.
Status checkWord(std::string_view word)
{
    if (word.empty())
        return Failure{"the command word is empty"};
    for (size_t at = 0; at < word.size(); ++at) {
        auto byte = static_cast<unsigned char>(word[at]);
        bool unfit = byte < 0x20 || byte == 0x7f;
        for (size_t length = 1; length <= 3 && !unfit; ++length)
            unfit = trimSpace(word.substr(at, length)).empty();
        if (unfit)
            return Failure{"command word " + quotedText(word) + ": white space or a control character in it"};
    }
    return std::nullopt;
}

// getaddrinfo's failure text, in lower case like every other.
std::string lookupText(int err)
{
    if (err == EAI_SYSTEM)
        return errorText(errno);
    std::string text = gai_strerror(err);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

// HOST as the address to send to: an IP literal as it stands (an IPv6 one with its interface
// after "%", which glibc turns into the scope), else the first address of the name.
Result<Target> resolve(const std::string& host)
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    // A literal without AI_ADDRCONFIG, which would refuse every IPv6 literal, ::1 among them, on
    // a host whose only IPv6 address is loopback; a name with it, so that its first address is of
    // a family that this host has.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    int err = getaddrinfo(host.c_str(), kPort, &hints, &found);
    if (err == EAI_NONAME) {
        hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
        err = getaddrinfo(host.c_str(), kPort, &hints, &found);
    }
    if (err != 0)
        return Failure{"lookup " + host + ": " + lookupText(err)};
    Target target;
    std::memcpy(&target.address, found->ai_addr, found->ai_addrlen);
    target.length = found->ai_addrlen;
    freeaddrinfo(found);

    if (target.address.ss_family == AF_INET) {
        target.destination = ipText(mappedAddress(reinterpret_cast<sockaddr_in&>(target.address).sin_addr));
        return target;
    }
    auto& in6 = reinterpret_cast<sockaddr_in6&>(target.address);
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
        // An IPv4-mapped address is IPv4: sent as IPv4, it arrives at the IPv4 address.
        target.destination = ipText(in6.sin6_addr);
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = in6.sin6_port;
        std::memcpy(&in.sin_addr, &in6.sin6_addr.s6_addr[12], sizeof in.sin_addr);
        target.address = {};
        std::memcpy(&target.address, &in, sizeof in);
        target.length = sizeof in;
        return target;
    }
    if ((IN6_IS_ADDR_LINKLOCAL(&in6.sin6_addr) || IN6_IS_ADDR_MC_LINKLOCAL(&in6.sin6_addr)) && in6.sin6_scope_id == 0)
        return Failure{host + ": a link-local address needs its interface, as in " + host + "%eth0"};
    target.destination = ipText(in6.sin6_addr);
    return target;
}

Status sendDatagram(const Target& target, std::string_view payload)
{
    std::string to = addressText(target.address, target.length);
    int fd = socket(target.address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return Failure{"socket: " + errorText(errno)};
    // Needed for a broadcast address, and harmless for any other.
    int on = 1;
    if (target.address.ss_family == AF_INET && setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        int err = errno;
        close(fd);
        return Failure{"setsockopt SO_BROADCAST: " + errorText(err)};
    }
    ssize_t n;
    while ((n = sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&target.address),
                       target.length)) < 0 &&
           errno == EINTR) {
    }
    int err = errno;
    close(fd);
    // A datagram goes whole or not at all.
    if (n < 0)
        return Failure{"sendto " + to + ": " + errorText(err)};
    return std::nullopt;
}

Result<Sent> sendCommand(const Options& options)
{
    if (Status failed = checkWord(options.word))
        return *failed;
    std::string key = options.key;
    if (key.empty()) {
        const char* home = std::getenv("HOME");
        if (home == nullptr || *home == '\0')
            return Failure{"HOME is not set: name the key with -i"};
        key = home + std::string(kDefaultKey);
    }
    // The address to sign, in the form that the daemon writes: "2001:DB8:0::1" is "2001:db8::1".
    std::optional<std::string> named;
    if (options.signedAddress) {
        std::optional<in6_addr> literal = parseIp(*options.signedAddress);
        if (!literal)
            return Failure{"-a " + quotedText(*options.signedAddress) + ": not an IP address (no zone, no brackets)"};
        named = ipText(*literal);
    }
    Result<Target> target = resolve(options.host);
    if (!target.ok())
        return Failure{target.failure()};
    std::string destination = named.value_or(target.value().destination);

    std::time_t now = std::time(nullptr);
    if (now <= 0)
        return Failure{"the clock is not past 1970"};
    std::string line = options.word + " " + std::to_string(now) + " " + destination;
    // Checked before signing too, so that nobody types a passphrase in vain.
    std::string tooLong = "more than the " + std::to_string(kMostPayload) + " bytes that the daemon reads";
    if (line.size() + 1 > kMostPayload)
        return Failure{"the command line alone is " + tooLong};
    Result<std::string> armor = sshSign(line, sshsig::kNamespace, key);
    if (!armor.ok())
        return Failure{armor.failure()};
    std::string payload = line + "\n" + armor.value();
    if (payload.size() > kMostPayload)
        return Failure{"the signed command is " + std::to_string(payload.size()) + " bytes, " + tooLong};
    if (Status failed = sendDatagram(target.value(), payload))
        return *failed;
    return Sent{payload.size(), addressText(target.value().address, target.value().length), line};
}

}  // namespace

int main(int argc, char* argv[])
{
    prepareProcess();
    std::optional<Options> options = parseArguments(argc, argv);
    if (!options) {
        writeAll(STDERR_FILENO, kUsage);
        return 2;
    }
    Result<Sent> sent = sendCommand(*options);
    if (!sent.ok()) {
        writeAll(STDERR_FILENO, fill(kFailed, {sent.failure()}));
        return 1;
    }
    consoleWrite(Priority::kInfo, kSent, {std::to_string(sent.value().bytes), sent.value().to, sent.value().line});
    return 0;
}
