// Integration tests of the sender udp-powerd-send: the built program, with a PATH holding only
// ssh-keygen, sends into a private network namespace, where the test receives on port 8822 of a
// peer across a veth pair (or of loopback); `ssh-keygen -Y verify` judges every signature.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <arpa/inet.h>
#include <cstdint>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sodium.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "address.h"
#include "origin.h"
#include "process.h"
#include "support.h"

namespace {

using test::Child;
using test::TempDir;

const std::string kUsage =
    "用法: udp-powerd-send [-46nv] [-i KEY] [-a ADDRESS] [-w SECONDS] [--expect N] WORD HOST...\n";
const std::string kWords = " (可用指令: stop, shutdown, reboot)\n";
std::string near(const std::string& word)
{
    return " (可用指令: stop, shutdown, reboot)；是否要用 " + word + "？\n";
}
const std::string kTaken = "udp-powerd takes ssh-ed25519 and sk-ssh-ed25519@openssh.com keys only\n";
const std::string kArmorBegin = "-----BEGIN SSH SIGNATURE-----\n";
const std::string kArmorEnd = "-----END SSH SIGNATURE-----\n";

// The sender's side is the test's private namespace: s0 with 192.0.2.1, 2001:db8::1 and
// fe80::1. The peer namespace holds r0 with 192.0.2.7, 2001:db8::7 and fe80::7.
const std::string kSenderSetup =
    "ip link set s0 up && ip addr add 192.0.2.1/24 dev s0 && ip addr add 2001:db8::1/64 dev s0 nodad"
    " && ip addr add fe80::1/64 dev s0 nodad && ip route add 255.255.255.255/32 dev s0";
// 192.0.2.8 and 192.0.2.66 are other hosts of the segment, 198.51.100.9 one beyond it;
// 2001:db8:1::9 is on the link, but not of its prefix.
const std::string kPeerSetup =
    "ip link set r0 up && ip addr add 192.0.2.7/24 dev r0 && ip addr add 2001:db8::7/64 dev r0 nodad"
    " && ip addr add fe80::7/64 dev r0 nodad && ip addr add 192.0.2.8/24 dev r0 && ip addr add 192.0.2.66/24 dev r0"
    " && ip addr add 198.51.100.9/32 dev r0 && ip addr add 2001:db8:1::9/64 dev r0 nodad";

// A program of the test's own PATH, or empty.
std::string tool(const std::string& name)
{
    Result<std::string> found = process::lookPath(name, std::getenv("PATH"));
    return found.ok() ? found.value() : "";
}

// The private namespace and its peer, made once for this process; null with the reason when
// they cannot be (not root).
const test::Namespace* network(std::string* why)
{
    static std::unique_ptr<test::Namespace> peer;
    static std::string failed;
    if (peer || !failed.empty()) {
        *why = failed;
        return peer.get();
    }
    if (!test::enterPrivateNetwork(&failed)) {
        *why = failed;
        return nullptr;
    }
    auto made = std::make_unique<test::Namespace>();
    if (!test::shell("ip link add s0 type veth peer name r0 netns " + made->path()) || !test::shell(kSenderSetup) ||
        !made->shell(kPeerSetup)) {
        failed = "cannot set up the veth pair s0/r0";
        *why = failed;
        return nullptr;
    }
    peer = std::move(made);
    return peer.get();
}

// An address of a received datagram's destination, as the sender writes it.
std::string destinationText(const in6_addr& address)
{
    if (IN6_IS_ADDR_V4MAPPED(&address)) {
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &address.s6_addr[12], text, sizeof text);
        return text;
    }
    return ipv6Text(address);
}

struct Datagram {
    std::string payload;
    std::string destination;  // as the kernel reports the packet's destination
    sockaddr_storage from{};  // the sender's address and port
    socklen_t fromLength = 0;
};

// The command line of a signed command's datagram.
std::string commandLine(const Datagram& datagram)
{
    return datagram.payload.substr(0, datagram.payload.find('\n'));
}

// Sends `text` on `fd` to `to` from the local address `source` (IPv4 dotted, or IPv6), chosen
// with IP_PKTINFO or IPV6_PKTINFO; false when it could not go whole.
bool sendFrom(int fd, const std::string& source, const sockaddr_storage& to, socklen_t length, const std::string& text)
{
    bool v6 = to.ss_family == AF_INET6;
    in_pktinfo info4{};
    in6_pktinfo info6{};
    if (v6 ? inet_pton(AF_INET6, source.c_str(), &info6.ipi6_addr) != 1
           : inet_pton(AF_INET, source.c_str(), &info4.ipi_spec_dst) != 1)
        return false;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
    iovec io{const_cast<char*>(text.data()), text.size()};
    msghdr message{};
    message.msg_name = const_cast<sockaddr_storage*>(&to);
    message.msg_namelen = length;
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = v6 ? CMSG_SPACE(sizeof info6) : CMSG_SPACE(sizeof info4);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = v6 ? IPPROTO_IPV6 : IPPROTO_IP;
    header->cmsg_type = v6 ? IPV6_PKTINFO : IP_PKTINFO;
    header->cmsg_len = v6 ? CMSG_LEN(sizeof info6) : CMSG_LEN(sizeof info4);
    if (v6)
        std::memcpy(CMSG_DATA(header), &info6, sizeof info6);
    else
        std::memcpy(CMSG_DATA(header), &info4, sizeof info4);
    return sendmsg(fd, &message, 0) == static_cast<ssize_t>(text.size());
}

// Port 8822 of every address, IPv6 and IPv4 alike, in the namespace of the thread that makes it.
class Receiver {
public:
    Receiver()
    {
        fd_ = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        int off = 0, on = 1;
        sockaddr_in6 any{};
        any.sin6_family = AF_INET6;
        any.sin6_port = htons(8822);
        if (fd_ < 0 || setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0 ||
            setsockopt(fd_, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) != 0 ||
            bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
            throw std::runtime_error("cannot receive on port 8822");
    }
    ~Receiver() { close(fd_); }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    /// The next datagram, or nothing after `ms`.
    std::optional<Datagram> next(int ms)
    {
        pollfd readable{fd_, POLLIN, 0};
        if (poll(&readable, 1, ms) != 1)
            return std::nullopt;
        char buffer[65536];
        alignas(cmsghdr) char control[256];
        iovec io{buffer, sizeof buffer};
        Datagram datagram;
        msghdr message{};
        message.msg_name = &datagram.from;
        message.msg_namelen = sizeof datagram.from;
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        ssize_t n = recvmsg(fd_, &message, 0);
        if (n < 0)
            return std::nullopt;
        std::optional<in6_addr> destination = packetDestination(message);
        datagram.payload.assign(buffer, static_cast<size_t>(n));
        datagram.destination = destination ? destinationText(*destination) : "?";
        datagram.fromLength = message.msg_namelen;
        return datagram;
    }

    /// Room for `bytes` of datagrams waiting, past what net.core.rmem_max allows (as root).
    void enlarge(int bytes) const { setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes); }

    /// Answers `datagram` as a daemon that acted on its command line would.
    void answerActed(const Datagram& datagram) const { answer(datagram, "acted"); }

    /// Answers `datagram` as a daemon would with `outcome` ("failed", "refused window"...) and
    /// its `detail` (none for "acted").
    void answer(const Datagram& datagram, const std::string& outcome, const std::string& detail = "") const
    {
        reply(datagram, "udp-powerd/1 " + outcome + "\n" + commandLine(datagram) + "\n" +
                            (detail.empty() ? "" : detail + "\n"));
    }

    /// Sends `text` back to where an IPv6 `datagram` came from, from `source`.
    void replyFrom(const Datagram& datagram, const std::string& source, const std::string& text) const
    {
        if (!sendFrom(fd_, source, datagram.from, datagram.fromLength, text))
            throw std::runtime_error("cannot answer from " + source);
    }

    /// Sends `text` back to where `datagram` came from.
    void reply(const Datagram& datagram, const std::string& text) const
    {
        sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&datagram.from), datagram.fromLength);
    }

private:
    int fd_ = -1;
};

// The sender's IPv4 address and port of a datagram that reached a Receiver.
sockaddr_in senderOf(const Datagram& datagram)
{
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(datagram.from);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = in6.sin6_port;
    std::memcpy(&in.sin_addr, &in6.sin6_addr.s6_addr[12], sizeof in.sin_addr);
    return in;
}

// Answers as hosts would, from port `port` of any IPv4 address of the namespace that makes it:
// one socket, the source of each datagram chosen with IP_PKTINFO, so that a fleet needs no
// socket a host. Made once the Receiver on port 8822 is gone.
class Answerer {
public:
    explicit Answerer(uint16_t port)
    {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(port);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
            throw std::runtime_error("cannot answer from port " + std::to_string(port));
    }
    ~Answerer() { close(fd_); }
    Answerer(const Answerer&) = delete;
    Answerer& operator=(const Answerer&) = delete;

    /// Sends `text` from `source` (dotted) to `to`; false when it could not go.
    bool send(const std::string& source, const sockaddr_in& to, const std::string& text) const
    {
        sockaddr_storage address{};
        std::memcpy(&address, &to, sizeof to);
        return sendFrom(fd_, source, address, sizeof to, text);
    }

private:
    int fd_ = -1;
};

// A receiver in `peer`, or in the test's own namespace when that is null.
std::unique_ptr<Receiver> receiveIn(const test::Namespace* peer)
{
    std::unique_ptr<Receiver> receiver;
    if (peer != nullptr)
        peer->run([&] { receiver = std::make_unique<Receiver>(); });
    else
        receiver = std::make_unique<Receiver>();
    return receiver;
}

// localhost's first address, as getaddrinfo(3) gives it to a name here: 127.0.0.1, or ::1 where
// the hosts file names that too (as Debian's does) and this namespace has IPv6.
std::string firstAddressOfLocalhost()
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    if (getaddrinfo("localhost", "8822", &hints, &found) != 0)
        return "";
    char text[INET6_ADDRSTRLEN] = "";
    const void* address = found->ai_family == AF_INET6
                              ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(found->ai_addr)->sin6_addr)
                              : &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    inet_ntop(found->ai_family, address, text, sizeof text);
    freeaddrinfo(found);
    return text;
}

std::string base64(const std::string& bytes)
{
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.find('\0'));
    return out;
}

std::vector<std::string> fields(const std::string& line)
{
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, ' ');)
        out.push_back(field);
    return out;
}

class SendTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        peer = network(&why);
        if (peer == nullptr)
            GTEST_SKIP() << why;
        sshKeygen = tool("ssh-keygen");
        if (sshKeygen.empty())
            GTEST_SKIP() << "needs ssh-keygen (openssh-client)";
        std::filesystem::create_directories(bin);
        std::filesystem::create_directories(dir / ".ssh");
        std::filesystem::create_symlink(sshKeygen, bin + "/ssh-keygen");
        if (std::string add = tool("ssh-add"); !add.empty())
            std::filesystem::create_symlink(add, bin + "/ssh-add");
        key = makeKey(dir / ".ssh/id_ed25519");
    }

    // The sender run to its end while `receiver` answers the first datagram as a daemon that
    // acted; every datagram that came is kept.
    struct Exchange {
        int status = -1;
        std::string out, err;
        std::vector<Datagram> datagrams;
    };
    Exchange exchange(const std::vector<std::string>& args, const std::vector<std::string>& environment,
                      Receiver& receiver, bool answer = true)
    {
        Exchange result;
        Child sender(argv(args), environment);
        if (std::optional<Datagram> first = receiver.next(20000)) {
            if (answer)
                receiver.answerActed(*first);
            result.datagrams.push_back(*first);
        }
        result.status = sender.wait(30000);
        result.out = sender.out;
        result.err = sender.err;
        for (std::optional<Datagram> more; result.datagrams.size() < 10 && (more = receiver.next(100));)
            result.datagrams.push_back(*more);
        return result;
    }

    // The length of ssh-keygen's armor for `key`, from a signature that it makes here.
    size_t armorLength(const std::string& keyFile) const
    {
        std::string message = dir / "armor-probe";
        test::writeFile(message, "stop 1 192.0.2.7");
        if (!test::shell("'" + sshKeygen + "' -Y sign -n udp-powerd -f '" + keyFile + "' '" + message +
                         "' 2>/dev/null"))
            throw std::runtime_error("ssh-keygen cannot sign");
        size_t length = test::readFile(message + ".sig").size();
        std::filesystem::remove(message + ".sig");
        return length;
    }

    // The likely causes of a silence, as the sender lists them after it, with the test key's
    // fingerprint.
    std::string causes() const
    {
        return "可能的原因: 主机未为本机的地址列出签名密钥 " + fingerprintOf(key + ".pub") +
               "；主机列出了本机的地址但没有密钥 (签名指令不被当作指令，不应答)；主机启动后的前 5 秒；"
               "防火墙拦截了 UDP 端口 8822 或其应答；主机已关机或不可达\n";
    }

    // The fingerprint of the key in `pub`, as `ssh-keygen -l` shows it: "SHA256:...".
    std::string fingerprintOf(const std::string& pub) const
    {
        std::string listed = dir / "fingerprint";
        if (!test::shell("'" + sshKeygen + "' -l -f '" + pub + "' > '" + listed + "'"))
            throw std::runtime_error("ssh-keygen -l fails");
        return fields(test::readFile(listed)).at(1);
    }

    // A new Ed25519 key without passphrase at `path`; gives the file naming it as an allowed
    // signer "test" for the oracle.
    std::string makeKey(const std::string& path) const
    {
        if (!test::shell("'" + sshKeygen + "' -q -t ed25519 -N '' -C test -f '" + path + "'"))
            throw std::runtime_error("ssh-keygen cannot make a key");
        std::vector<std::string> pub = fields(test::readFile(path + ".pub"));
        std::string allowed = path + ".allowed";
        test::writeFile(allowed, "test " + pub.at(0) + " " + pub.at(1) + "\n");
        return path;
    }

    std::vector<std::string> env(const std::vector<std::string>& extra = {}) const
    {
        std::vector<std::string> entries{"PATH=" + bin, "HOME=" + dir.path()};
        entries.insert(entries.end(), extra.begin(), extra.end());
        return entries;
    }

    static std::vector<std::string> argv(const std::vector<std::string>& args)
    {
        std::vector<std::string> all{UDP_POWERD_SEND_BINARY};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }

    // Whether `signature` is a valid signature of `message` in the namespace udp-powerd by the
    // key whose allowed-signers file is `allowed`, as ssh-keygen itself judges it.
    bool verifies(const std::string& message, const std::string& signature, const std::string& allowed) const
    {
        std::string messageFile = dir / "message", signatureFile = dir / "message.sig";
        test::writeFile(messageFile, message);
        test::writeFile(signatureFile, signature);
        return test::shell("'" + sshKeygen + "' -Y verify -f '" + allowed + "' -I test -n udp-powerd -s '" +
                           signatureFile + "' < '" + messageFile + "' > /dev/null");
    }

    // `datagram` is a command line "WORD TIME DESTINATION" with its time within [before, after],
    // a line feed and ssh-keygen's armor, signed by the key whose allowed-signers file is
    // `allowed`; gives the command line.
    std::string expectSigned(const Datagram& datagram, const std::string& word, const std::string& destination,
                             std::time_t before, std::time_t after, const std::string& allowed) const
    {
        const std::string& payload = datagram.payload;
        EXPECT_LE(payload.size(), 1024u);
        size_t feed = payload.find('\n');
        EXPECT_NE(feed, std::string::npos) << payload;
        std::string line = payload.substr(0, feed);
        std::string armor = feed == std::string::npos ? "" : payload.substr(feed + 1);
        std::vector<std::string> parts = fields(line);
        EXPECT_EQ(parts.size(), 3u) << line;
        if (parts.size() == 3) {
            EXPECT_EQ(parts[0], word);
            EXPECT_EQ(parts[2], destination);
            const std::string& time = parts[1];
            bool decimal = !time.empty() && time.size() < 19 && time[0] != '0' &&
                           time.find_first_not_of("0123456789") == std::string::npos;
            EXPECT_TRUE(decimal) << time;
            if (decimal) {
                EXPECT_GE(std::stoll(time), before);
                EXPECT_LE(std::stoll(time), after);
            }
        }
        EXPECT_TRUE(armor.starts_with(kArmorBegin) && armor.ends_with(kArmorEnd)) << armor;
        EXPECT_TRUE(verifies(line, armor, allowed)) << payload;
        return line;
    }

    const test::Namespace* peer = nullptr;
    TempDir dir;
    std::string bin = dir / "bin";
    std::string sshKeygen;
    std::string key;
};

// Each way of naming the host and the address signed: one datagram arrives where it was sent,
// naming the destination that it was sent to (or the one -a named), signed by the key, and the
// program says so on one line, then prints the answer. A datagram that came again is the same
// bytes. Only with -v does ssh-keygen's own talk show.
TEST_F(SendTest, SendsOneSignedDatagram)
{
    enum Where { kPeer, kHere };
    struct Case {
        std::vector<std::string> args;  // "KEY" stands for the key file
        Where where;
        std::string to;                  // the host as typed and its address and port, as the program reports them
        std::string signedDestination;
        std::string packetDestination;
        std::string answerer;            // the answer's source (for one host, the host), as the program reports it
        bool many = false;               // a broadcast: a summary line follows
    };
    const std::string local = firstAddressOfLocalhost();
    const std::string localhost = local.find(':') == std::string::npos ? local + ":8822" : "[" + local + "]:8822";
    const std::vector<Case> cases = {
        {{"-i", "KEY", "stop", "192.0.2.7"}, kPeer, "192.0.2.7:8822", "192.0.2.7", "192.0.2.7", "192.0.2.7:8822"},
        {{"-i", "KEY", "reboot", "2001:db8::7"}, kPeer, "[2001:db8::7]:8822", "2001:db8::7", "2001:db8::7",
         "[2001:db8::7]:8822"},
        // Signed in the form that the daemon writes.
        {{"-i", "KEY", "shutdown", "2001:DB8:0:0::7"}, kPeer, "2001:DB8:0:0::7 ([2001:db8::7]:8822)", "2001:db8::7",
         "2001:db8::7", "2001:DB8:0:0::7 ([2001:db8::7]:8822)"},
        {{"-i", "KEY", "stop", "::ffff:192.0.2.7"}, kPeer, "::ffff:192.0.2.7 (192.0.2.7:8822)", "192.0.2.7", "192.0.2.7",
         "::ffff:192.0.2.7 (192.0.2.7:8822)"},
        {{"-i", "KEY", "-w", "0.5", "stop", "192.0.2.255"}, kPeer, "192.0.2.255:8822", "192.0.2.255", "192.0.2.255",
         "192.0.2.7:8822", true},
        // Exactly as many hosts acted as --expect asks for.
        {{"-i", "KEY", "-w", "0.5", "--expect", "1", "stop", "192.0.2.255"}, kPeer, "192.0.2.255:8822", "192.0.2.255",
         "192.0.2.255", "192.0.2.7:8822", true},
        {{"-i", "KEY", "-w", "0.5", "stop", "ff02::1%s0"}, kPeer, "[ff02::1%s0]:8822", "ff02::1", "ff02::1",
         "[fe80::7%s0]:8822", true},
        {{"-i", "KEY", "reboot", "fe80::7%s0"}, kPeer, "[fe80::7%s0]:8822", "fe80::7", "fe80::7", "[fe80::7%s0]:8822"},
        // A name stays the name typed, with its address beside it.
        {{"-i", "KEY", "stop", "localhost"}, kHere, "localhost (" + localhost + ")", local, local,
         "localhost (" + localhost + ")"},
        {{"-4", "-i", "KEY", "stop", "localhost"}, kHere, "localhost (127.0.0.1:8822)", "127.0.0.1", "127.0.0.1",
         "localhost (127.0.0.1:8822)"},
        // Behind NAT: the address signed is not the one sent to.
        {{"-i", "KEY", "-a", "198.51.100.20", "stop", "192.0.2.7"}, kPeer, "192.0.2.7:8822", "198.51.100.20",
         "192.0.2.7", "192.0.2.7:8822"},
        {{"-a", "2001:DB8::0:20", "-i", "KEY", "reboot", "192.0.2.7"}, kPeer, "192.0.2.7:8822", "2001:db8::20",
         "192.0.2.7", "192.0.2.7:8822"},
        // The default key, $HOME/.ssh/id_ed25519.
        {{"stop", "192.0.2.7"}, kPeer, "192.0.2.7:8822", "192.0.2.7", "192.0.2.7", "192.0.2.7:8822"},
        {{"-v", "reboot", "192.0.2.7"}, kPeer, "192.0.2.7:8822", "192.0.2.7", "192.0.2.7", "192.0.2.7:8822"},
        // Options after the word and the host, as GNU getopt takes them.
        {{"stop", "192.0.2.7", "-i", "KEY"}, kPeer, "192.0.2.7:8822", "192.0.2.7", "192.0.2.7", "192.0.2.7:8822"},
        {{"reboot", "-a", "198.51.100.20", "192.0.2.7", "-i", "KEY"}, kPeer, "192.0.2.7:8822", "198.51.100.20",
         "192.0.2.7", "192.0.2.7:8822"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        std::string word = *std::find_if(args.begin(), args.end(), [](const std::string& arg) {
            return arg == "stop" || arg == "shutdown" || arg == "reboot";
        });
        SCOPED_TRACE(testing::PrintToString(args));
        for (std::string& arg : args)
            if (arg == "KEY")
                arg = key;
        std::unique_ptr<Receiver> receiver = receiveIn(c.where == kPeer ? peer : nullptr);

        std::time_t before = std::time(nullptr);
        Exchange sent = exchange(args, env(), *receiver);
        std::time_t after = std::time(nullptr);
        ASSERT_EQ(sent.status, 0) << sent.out << sent.err;
        if (args[0] == "-v")
            EXPECT_NE(sent.err.find("Signing file "), std::string::npos) << sent.err;
        else
            EXPECT_EQ(sent.err, "");

        ASSERT_FALSE(sent.datagrams.empty());
        const Datagram& datagram = sent.datagrams[0];
        EXPECT_EQ(datagram.destination, c.packetDestination);
        std::string line = expectSigned(datagram, word, c.signedDestination, before, after, key + ".allowed");
        std::string expected = "已发送 " + std::to_string(datagram.payload.size()) + " 字节到 " + c.to + ": " + line +
                               "\n" + c.answerer + " 已执行: " + line + "\n";
        // -v names the key first, by the fingerprint that the daemon's log and ssh-keygen -l show.
        if (args[0] == "-v")
            expected = "签名密钥: " + fingerprintOf(key + ".pub") + " (" + dir / ".ssh/id_ed25519)\n" + expected;
        if (c.many)
            expected += c.to + ": 1 台主机应答，1 台已执行，0 台执行失败，0 台拒绝执行\n";
        EXPECT_EQ(sent.out, expected);
        for (const Datagram& again : sent.datagrams)
            EXPECT_EQ(again.payload, datagram.payload) << "a second datagram that is not the first again";
    }
}

// A key that only ssh-agent holds, named by its public half, given as a literal (as git's
// signing takes one), or not named at all: then the agent's first Ed25519 key, after its RSA one.
TEST_F(SendTest, SignsWithAKeyInTheAgent)
{
    std::string agentProgram = tool("ssh-agent"), addProgram = tool("ssh-add");
    if (agentProgram.empty() || addProgram.empty())
        GTEST_SKIP() << "needs ssh-agent and ssh-add (openssh-client)";
    std::string agentKey = makeKey(dir / "agent_ed25519");
    std::string rsaKey = dir / "agent_rsa";
    ASSERT_TRUE(test::shell("'" + sshKeygen + "' -q -t rsa -b 1024 -N '' -f '" + rsaKey + "'"));
    std::string socketEntry = "SSH_AUTH_SOCK=" + dir / "agent.sock";

    Child agent({agentProgram, "-D", "-a", dir / "agent.sock"}, env());
    ASSERT_TRUE(agent.waitForOutput("SSH_AUTH_SOCK=", 1, 10000)) << agent.out << agent.err;
    for (const std::string& added : {rsaKey, agentKey}) {
        Child add({addProgram, "-q", added}, env({socketEntry}));
        ASSERT_EQ(add.wait(10000), 0) << add.out << add.err;
    }
    std::filesystem::remove(agentKey);  // the agent's copy is the only one left
    std::vector<std::string> pub = fields(test::readFile(agentKey + ".pub"));
    std::string literal = pub.at(0) + " " + pub.at(1);

    const std::vector<std::vector<std::string>> cases = {
        {"-i", agentKey + ".pub", "reboot", "192.0.2.7"},
        {"-i", literal, "reboot", "192.0.2.7"},
        {"-i", literal + " a comment", "reboot", "192.0.2.7"},
        {"-i", "key::" + literal, "reboot", "192.0.2.7"},
        {"reboot", "192.0.2.7"},  // no key file: the agent's first Ed25519 key
    };
    std::filesystem::remove(key);  // $HOME/.ssh/id_ed25519
    for (const std::vector<std::string>& args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        std::unique_ptr<Receiver> receiver = receiveIn(peer);
        std::time_t before = std::time(nullptr);
        Exchange sent = exchange(args, env({socketEntry}), *receiver);
        std::time_t after = std::time(nullptr);
        ASSERT_EQ(sent.status, 0) << sent.out << sent.err;
        ASSERT_FALSE(sent.datagrams.empty());
        std::string line = expectSigned(sent.datagrams[0], "reboot", "192.0.2.7", before, after, agentKey + ".allowed");
        EXPECT_EQ(sent.out, "已发送 " + std::to_string(sent.datagrams[0].payload.size()) + " 字节到 192.0.2.7:8822: " +
                                line + "\n192.0.2.7:8822 已执行: " + line + "\n");
    }
    agent.kill(SIGTERM);
    EXPECT_NE(agent.wait(5000), -1);
}

// Every refusal is made before anything is sent, and those about the word, the key, the host
// and the size before ssh-keygen runs (so before any passphrase prompt): one line on standard
// error and the status of a local failure, 4; or, for the command line, what does not fit
// (and the usage) and status 2.
TEST_F(SendTest, FailsWithoutSending)
{
    enum Match { kExact, kEndsWith, kStartsWith };
    struct Case {
        std::vector<std::string> args;  // "KEY" stands for the key file, "DIR" for the test's directory
        int exit;
        Match match;
        std::string err;                // "DIR" stands for the test's directory
        bool withoutSshKeygen = false;  // PATH names an empty directory
        bool slowSigning = false;       // the clock moves 26 s while ssh-keygen signs
    };
    // Keys that the daemon does not take, each with a passphrase; and a security key whose
    // application string makes the signature too long for one datagram.
    ASSERT_TRUE(test::shell("'" + sshKeygen + "' -q -t rsa -b 1024 -N secret -f '" + dir / "id_rsa" + "'"));
    ASSERT_TRUE(test::shell("'" + sshKeygen + "' -q -t ecdsa -N secret -f '" + dir / "id_ecdsa" + "'"));
    std::string blob;
    auto put = [&](const std::string& field) {
        for (int shift = 24; shift >= 0; shift -= 8)
            blob += static_cast<char>((field.size() >> shift) & 0xff);
        blob += field;
    };
    put("sk-ssh-ed25519@openssh.com");
    put(std::string(32, '\x07'));
    put("ssh:" + std::string(700, 'x'));
    test::writeFile(dir / "long_sk.pub", "sk-ssh-ed25519@openssh.com " + base64(blob) + " long\n");
    std::string rsaLine = fields(test::readFile(dir / "id_rsa.pub")).at(1);

    // An ssh-keygen that signs, then moves the sender's clock on by 26 s, as a slow passphrase would.
    test::DaemonClock clock(dir);
    std::string slowBin = dir / "slow-bin";
    std::filesystem::create_directories(slowBin);
    test::writeFile(slowBin + "/ssh-keygen",
                    "#!/bin/sh\n'" + sshKeygen + "' \"$@\" || exit $?\necho +26 > '" + dir / "clock" + "'\n", 0755);
    const std::vector<Case> cases = {
        // Only the daemon's three words, exactly: a usage error, with the word most likely meant.
        {{"-i", "KEY", "stpo", "192.0.2.7"}, 2, kExact, "未知指令: \"stpo\"" + near("stop")},
        {{"-i", "KEY", "STOP", "192.0.2.7"}, 2, kExact, "未知指令: \"STOP\"" + near("stop")},
        {{"-i", "KEY", "Reboot", "192.0.2.7"}, 2, kExact, "未知指令: \"Reboot\"" + near("reboot")},
        {{"-i", "KEY", "shutdwn", "192.0.2.7"}, 2, kExact, "未知指令: \"shutdwn\"" + near("shutdown")},
        {{"-i", "KEY", "reboto", "192.0.2.7"}, 2, kExact, "未知指令: \"reboto\"" + near("reboot")},
        {{"-i", "KEY", "shtudonw", "192.0.2.7"}, 2, kExact, "未知指令: \"shtudonw\"" + near("shutdown")},
        {{"-i", "KEY", "hibernate", "192.0.2.7"}, 2, kExact, "未知指令: \"hibernate\"" + kWords},
        {{"-i", "KEY", "start", "192.0.2.7"}, 2, kExact, "未知指令: \"start\"" + kWords},
        {{"-i", "KEY", "sto", "192.0.2.7"}, 2, kExact, "未知指令: \"sto\"" + near("stop")},
        {{"-i", "KEY", "s", "192.0.2.7"}, 2, kExact, "未知指令: \"s\"" + kWords},
        {{"-i", "KEY", "关机", "192.0.2.7"}, 2, kExact, "未知指令: \"\\xe5\\x85\\xb3\\xe6\\x9c\\xba\"" + kWords},
        {{"-i", "KEY", "st op", "192.0.2.7"}, 2, kExact, "未知指令: \"st op\"" + near("stop")},
        {{"-i", "KEY", "stop\n", "192.0.2.7"}, 2, kExact, "未知指令: \"stop\\x0a\"" + near("stop")},
        {{"-i", "KEY", "stop\u3000", "192.0.2.7"}, 2, kExact, "未知指令: \"stop\\xe3\\x80\\x80\"" + near("stop")},
        {{"-i", "KEY", "\u00a0stop", "192.0.2.7"}, 2, kExact, "未知指令: \"\\xc2\\xa0stop\"" + near("stop")},
        {{"-i", "KEY", "st\x01op", "192.0.2.7"}, 2, kExact, "未知指令: \"st\\x01op\"" + near("stop")},
        {{"-i", "KEY", "", "192.0.2.7"}, 2, kExact, "未知指令: \"\"" + kWords},
        // Keys: of a type that the daemon refuses (as a file, its public half, or a literal), or none.
        {{"-i", "DIR/id_rsa", "stop", "192.0.2.7"}, 4, kExact, "签名密钥不可用: DIR/id_rsa: key type ssh-rsa: " + kTaken},
        {{"-i", "DIR/id_rsa.pub", "stop", "192.0.2.7"}, 4, kExact,
         "签名密钥不可用: DIR/id_rsa.pub: key type ssh-rsa: " + kTaken},
        {{"-i", "DIR/id_ecdsa", "stop", "192.0.2.7"}, 4, kExact,
         "签名密钥不可用: DIR/id_ecdsa: key type ecdsa-sha2-nistp256: " + kTaken},
        {{"-i", "ssh-rsa " + rsaLine, "stop", "192.0.2.7"}, 4, kEndsWith, ": key type ssh-rsa: " + kTaken},
        {{"-i", "DIR/missing", "stop", "192.0.2.7"}, 4, kExact,
         "签名密钥不可用: open DIR/missing: no such file or directory\n"},
        {{"-i", "DIR/long_sk.pub", "stop", "192.0.2.7"}, 4, kStartsWith,
         "指令过长: 192.0.2.7: the signed command would be "},
        {{"-i", "KEY", "stop", "192.0.2.7"}, 4, kExact, "签名失败: run ssh-keygen: no such file or directory\n", true},
        // Hosts.
        {{"-i", "KEY", "stop", "0.0.0.0"}, 4, kStartsWith,
         "目标地址不可用: 0.0.0.0: the unspecified address names no host; name the host, or the segment's own "
         "broadcast address (here: 192.0.2.255 (s0))"},
        {{"-i", "KEY", "stop", "::"}, 4, kStartsWith, "目标地址不可用: ::: the unspecified address names no host; "},
        {{"-i", "KEY", "stop", "255.255.255.255"}, 4, kStartsWith,
         "目标地址不可用: 255.255.255.255: the limited broadcast means the same on every segment, so a command "
         "signed for it would be valid at every site; name the host, or the segment's own broadcast address"},
        {{"-i", "KEY", "stop", "::ffff:255.255.255.255"}, 4, kStartsWith,
         "目标地址不可用: ::ffff:255.255.255.255 is 255.255.255.255: the limited broadcast"},
        {{"-i", "KEY", "-a", "0.0.0.0", "stop", "192.0.2.7"}, 4, kStartsWith,
         "目标地址不可用: -a 0.0.0.0: the unspecified address names no host"},
        {{"-i", "KEY", "stop", "no-such-host.invalid"}, 4, kStartsWith,
         "目标地址不可用: lookup no-such-host.invalid: "},
        {{"-i", "KEY", "stop", "192.0.2.7", "no-such-host.invalid"}, 4, kStartsWith,
         "目标地址不可用: lookup no-such-host.invalid: "},
        {{"-6", "-i", "KEY", "stop", "192.0.2.7"}, 4, kStartsWith, "目标地址不可用: lookup 192.0.2.7: "},
        {{"-i", "KEY", "stop", "fe80::7"}, 4, kExact,
         "目标地址不可用: fe80::7: a link-local address needs its interface, as in fe80::7%eth0\n"},
        {{"-i", "KEY", "-a", "fe80::7%s0", "stop", "192.0.2.7"}, 4, kExact,
         "目标地址不可用: -a \"fe80::7%s0\": not an IP address (no zone, no brackets)\n"},
        {{"-i", "KEY", "-a", "[2001:db8::7]", "stop", "192.0.2.7"}, 4, kExact,
         "目标地址不可用: -a \"[2001:db8::7]\": not an IP address (no zone, no brackets)\n"},
        // Signing that took so long that the command would reach the host outside its window.
        // N: the seconds it took, 26 and the real time of the signing.
        {{"-i", "KEY", "stop", "192.0.2.7"}, 4, kExact,
         "签名耗时过长，未发送: signing took N s, and the host takes a command only up to 30 s after it was "
         "dated; let ssh-agent hold the key (ssh-add), so that no passphrase is typed while it waits\n",
         false, true},
        // The usage, after what does not fit.
        {{}, 2, kExact, "参数错误: no WORD and no HOST\n" + kUsage},
        {{"stop"}, 2, kExact, "参数错误: no HOST after \"stop\"\n" + kUsage},
        {{"-i", "KEY", "192.0.2.7"}, 2, kExact, "参数错误: no HOST after \"192.0.2.7\"\n" + kUsage},
        {{"-x", "stop", "192.0.2.7"}, 2, kExact, "参数错误: \"-x\": no such option\n" + kUsage},
        {{"stop", "192.0.2.7", "-nx"}, 2, kExact, "参数错误: \"-x\": no such option\n" + kUsage},
        {{"stop", "--force", "192.0.2.7"}, 2, kExact, "参数错误: \"--force\": no such option\n" + kUsage},
        {{"--force=yes", "stop", "192.0.2.7"}, 2, kExact, "参数错误: \"--force\": no such option\n" + kUsage},
        {{"--help=me"}, 2, kExact, "参数错误: \"--help\": takes no value\n" + kUsage},
        {{"-i"}, 2, kExact, "参数错误: -i needs a value\n" + kUsage},
        {{"stop", "192.0.2.7", "-w"}, 2, kExact, "参数错误: -w needs a value\n" + kUsage},
        {{"stop", "192.0.2.7", "--expect"}, 2, kExact, "参数错误: --expect needs a value\n" + kUsage},
        {{"stop", "192.0.2.7", "--expect", "10x"}, 2, kExact,
         "参数错误: --expect \"10x\": not a number of hosts\n" + kUsage},
        {{"-w", "0", "stop", "192.0.2.7"}, 2, kExact,
         "参数错误: -w \"0\": not a number of seconds from 0.1 to 600\n" + kUsage},
        {{"-w", "1s", "stop", "192.0.2.7"}, 2, kExact,
         "参数错误: -w \"1s\": not a number of seconds from 0.1 to 600\n" + kUsage},
        {{"--expect", "0", "stop", "192.0.2.7"}, 2, kExact, "参数错误: --expect \"0\": not a number of hosts\n" + kUsage},
        {{"-a", "192.0.2.8", "stop", "192.0.2.7", "192.0.2.9"}, 2, kExact,
         "参数错误: -a names the address signed for one HOST only\n" + kUsage},
    };
    std::string empty = dir / "empty";
    std::filesystem::create_directories(empty);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::vector<std::string> args = c.args;
        auto expand = [&](std::string text) {
            for (size_t at; (at = text.find("DIR/")) != std::string::npos;)
                text.replace(at, 3, dir.path());
            return text;
        };
        for (std::string& arg : args)
            arg = arg == "KEY" ? key : expand(arg);
        std::string err = expand(c.err);
        std::unique_ptr<Receiver> there = receiveIn(peer), here = receiveIn(nullptr);

        std::vector<std::string> environment =
            c.withoutSshKeygen ? std::vector<std::string>{"PATH=" + empty, "HOME=" + dir.path()} : env();
        if (c.slowSigning) {
            clock.shift(0);
            environment = {"PATH=" + slowBin, "HOME=" + dir.path()};
            for (const std::string& entry : clock.env())
                environment.push_back(entry);
        }
        auto begun = std::chrono::steady_clock::now();
        Child sender(argv(args), environment);
        int status = sender.wait(30000);
        auto ran = std::chrono::steady_clock::now() - begun;
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), c.exit);
        EXPECT_EQ(sender.out, "");
        if (c.slowSigning) {
            // The seconds on the sender's clock between dating and signed: the 26 that the clock
            // was moved by, and the real signing's, which may cross a second or more.
            const std::string took = "signing took ";
            size_t at = sender.err.find(took);
            ASSERT_NE(at, std::string::npos) << sender.err;
            at += took.size();
            size_t digits = sender.err.find_first_not_of("0123456789", at);
            ASSERT_NE(digits, at) << sender.err;
            long seconds = std::stol(sender.err.substr(at, digits - at));
            EXPECT_GE(seconds, 26) << sender.err;
            EXPECT_LE(seconds, 26 + std::chrono::ceil<std::chrono::seconds>(ran).count()) << sender.err;
            EXPECT_EQ(sender.err.substr(0, at) + "N" + sender.err.substr(digits), err);
        } else if (c.match == kExact)
            EXPECT_EQ(sender.err, err);
        else if (c.match == kEndsWith)
            EXPECT_TRUE(sender.err.ends_with(err) && sender.err.find('\n') == sender.err.size() - 1) << sender.err;
        else
            EXPECT_TRUE(sender.err.starts_with(err) && sender.err.ends_with("\n") &&
                        sender.err.find('\n') == sender.err.size() - 1)
                << sender.err;
        EXPECT_FALSE(there->next(300).has_value());
        EXPECT_FALSE(here->next(0).has_value());
    }
}

// Two hosts: one answers, the other stays silent. A failure or a refusal from the one is the
// status of a command not acted on (1), which the other's silence does not hide; an "acted" from
// it leaves the silence its status (3). Each host has its line.
TEST_F(SendTest, AnAnswerBesideASilence)
{
    struct Case {
        std::string outcome, detail;  // the answering host's answer
        std::string shown;            // its line after the host's address; LINE stands for the command line
        int exit;
    };
    const Case cases[] = {
        {"failed", "exit status 1", "执行失败: LINE: exit status 1", 1},
        {"refused window", "signed 31 s behind this host's clock, more than 30 s",
         "拒绝执行: 签名时间超出允许范围: signed 31 s behind this host's clock, more than 30 s", 1},
        {"acted", "", "已执行: LINE", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.outcome);
        std::unique_ptr<Receiver> receiver = receiveIn(peer);
        Child sender(argv({"-i", key, "-w", "1", "stop", "192.0.2.7", "2001:db8::7"}), env());
        // Each datagram as it comes, until the sender has stopped sending; the first to
        // 192.0.2.7 is answered.
        std::vector<Datagram> answered, silent;
        for (std::optional<Datagram> d; answered.size() + silent.size() < 20 && (d = receiver->next(1500));) {
            if (d->destination == "192.0.2.7") {
                if (answered.empty())
                    receiver->answer(*d, c.outcome, c.detail);
                answered.push_back(*d);
            } else {
                silent.push_back(*d);
            }
        }
        int status = sender.wait(30000);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), c.exit) << sender.out << sender.err;
        ASSERT_FALSE(answered.empty());
        ASSERT_FALSE(silent.empty());
        auto lineOf = [](const Datagram& d) { return d.payload.substr(0, d.payload.find('\n')); };
        std::string line = lineOf(answered[0]), shown = c.shown;
        if (size_t at = shown.find("LINE"); at != std::string::npos)
            shown.replace(at, 4, line);
        EXPECT_EQ(sender.out, "已发送 " + std::to_string(answered[0].payload.size()) + " 字节到 192.0.2.7:8822: " + line +
                                  "\n已发送 " + std::to_string(silent[0].payload.size()) + " 字节到 [2001:db8::7]:8822: " +
                                  lineOf(silent[0]) + "\n192.0.2.7:8822 " + shown + "\n[2001:db8::7]:8822 无应答: 已发送 " +
                                  std::to_string(silent.size()) + " 次，等待 1 秒\n" + causes());
        EXPECT_EQ(sender.err, "");
    }
}

// -n: each host's command line and the size of its datagram, as a real send makes it; nothing is
// signed (no ssh-keygen on PATH) and nothing is sent.
TEST_F(SendTest, DryRun)
{
    size_t armor = armorLength(key);
    std::string empty = dir / "empty";
    std::filesystem::create_directories(empty);
    std::unique_ptr<Receiver> there = receiveIn(peer);
    Child sender(argv({"-n", "-i", key, "reboot", "192.0.2.7", "2001:db8::7"}),
                 {"PATH=" + empty, "HOME=" + dir.path()});
    ASSERT_EQ(sender.wait(30000), 0) << sender.err;
    EXPECT_EQ(sender.err, "");
    std::string out = sender.out;
    std::string time = out.substr(out.find(": reboot ") + 9, 10);
    auto row = [&](const std::string& to, const std::string& destination) {
        std::string line = "reboot " + time + " " + destination;
        return "试运行，未发送: " + std::to_string(line.size() + 1 + armor) + " 字节到 " + to + ": " + line + "\n";
    };
    EXPECT_EQ(out, row("192.0.2.7:8822", "192.0.2.7") + row("[2001:db8::7]:8822", "2001:db8::7"));
    EXPECT_FALSE(there->next(300).has_value());
}

// --help on standard output with status 0, and --version.
TEST_F(SendTest, HelpAndVersion)
{
    for (std::string option : {"-h", "--help"}) {
        Child help(argv({option}), env());
        EXPECT_EQ(help.wait(10000), 0);
        EXPECT_TRUE(help.out.starts_with(kUsage)) << help.out;
        EXPECT_NE(help.out.find("退出状态: 0 全部已执行；1 有主机拒绝执行或执行失败；2 参数错误；3 应答不足；\n"
                                "          4 发送前在本机失败 (密钥、口令、签名、地址)\n"),
                  std::string::npos);
        EXPECT_EQ(help.err, "");
    }
    Child version(argv({"--version"}), env());
    EXPECT_EQ(version.wait(10000), 0);
    EXPECT_EQ(version.out, "udp-powerd-send 1.0.0\n");
}

// A key with a passphrase and no terminal to type it on. Without ssh-askpass the program says so
// and sends nothing, and so does a dry run; nothing that it holds is read as the passphrase. With ssh-askpass, three
// hosts, each signed for its own address, are signed with one prompt.
TEST_F(SendTest, PassphraseWithoutATerminal)
{
    std::string setsid = tool("setsid");
    if (setsid.empty())
        GTEST_SKIP() << "needs setsid (util-linux)";
    std::string locked = dir / "locked_ed25519";
    ASSERT_TRUE(test::shell("'" + sshKeygen + "' -q -t ed25519 -N secret -C test -f '" + locked + "'"));
    std::vector<std::string> pub = fields(test::readFile(locked + ".pub"));
    test::writeFile(locked + ".allowed", "test " + pub.at(0) + " " + pub.at(1) + "\n");
    std::string prompts = dir / "prompts";
    std::string askpass = dir / "askpass";
    test::writeFile(askpass, "#!/bin/sh\necho \"$1\" >> '" + prompts + "'\necho secret\n", 0755);

    std::unique_ptr<Receiver> there = receiveIn(peer);
    // setsid: a session of its own, without a controlling terminal.
    Child refused({setsid, "-w", UDP_POWERD_SEND_BINARY, "-i", locked, "stop", "192.0.2.7"}, env());
    int status = refused.wait(30000);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 4);
    const std::string noWay = "签名密钥不可用: " + locked +
                              ": the key has a passphrase, and there is no terminal to ask for it and no ssh-askpass "
                              "(SSH_ASKPASS_REQUIRE=force, or DISPLAY); add the key to ssh-agent (ssh-add)\n";
    EXPECT_EQ(refused.err, noWay);
    EXPECT_EQ(refused.out, "");
    // A dry run finds the same, as the real run would.
    Child dry({setsid, "-w", UDP_POWERD_SEND_BINARY, "-n", "-i", locked, "stop", "192.0.2.7"}, env());
    status = dry.wait(30000);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 4);
    EXPECT_EQ(dry.err, noWay);
    EXPECT_EQ(dry.out, "");
    EXPECT_FALSE(there->next(300).has_value());

    std::time_t before = std::time(nullptr);
    Child asked({setsid, "-w", UDP_POWERD_SEND_BINARY, "-i", locked, "-w", "1", "reboot", "192.0.2.7", "2001:db8::7",
                 "fe80::7%s0"},
                env({"SSH_ASKPASS=" + askpass, "SSH_ASKPASS_REQUIRE=force"}));
    std::vector<Datagram> datagrams;
    for (std::optional<Datagram> d; datagrams.size() < 3 && (d = there->next(20000));) {
        there->answerActed(*d);
        datagrams.push_back(*d);
    }
    status = asked.wait(30000);
    std::time_t after = std::time(nullptr);
    EXPECT_EQ(status, 0) << asked.out << asked.err;
    ASSERT_EQ(datagrams.size(), 3u) << asked.out << asked.err;
    std::vector<std::string> signedFor;
    for (const Datagram& datagram : datagrams) {
        signedFor.push_back(datagram.destination);
        expectSigned(datagram, "reboot", datagram.destination, before, after, locked + ".allowed");
    }
    std::sort(signedFor.begin(), signedFor.end());
    EXPECT_EQ(signedFor, (std::vector<std::string>{"192.0.2.7", "2001:db8::7", "fe80::7"}));
    EXPECT_EQ(std::count(asked.out.begin(), asked.out.end(), '\n'), 6) << asked.out;
    std::string asks = test::readFile(prompts);
    EXPECT_EQ(std::count(asks.begin(), asks.end(), '\n'), 1) << asks;
}

// A signed command goes out only when the daemon reads it whole, 1024 bytes at most with its
// signature. The command words and addresses are short, so only an armor longer than an Ed25519
// one makes it too long: a stand-in ssh-keygen on PATH writes one whose signed command is 1025
// bytes, then 1100. Nothing is sent, and the status is 1.
TEST_F(SendTest, SendsNothingOverTheDatagramSize)
{
    const size_t line = std::string("stop 1765000000 192.0.2.7\n").size();  // the time has 10 digits until 2286
    std::string fake = dir / "fake";
    std::filesystem::create_directories(fake);
    // Called as ssh-keygen -Y sign -n udp-powerd -f KEY FILE...: FILE.sig for each FILE.
    test::writeFile(fake + "/ssh-keygen",
                    "#!/bin/sh\nshift 6\nfor f; do /bin/cat '" + (dir / "armor") + "' >\"$f.sig\"; done\n", 0755);
    for (size_t payload : {1025, 1100}) {
        std::string armor = kArmorBegin + std::string(payload - line - kArmorBegin.size() - kArmorEnd.size() - 1, 'A') +
                            "\n" + kArmorEnd;
        test::writeFile(dir / "armor", armor);
        std::unique_ptr<Receiver> receiver = receiveIn(peer);
        Child sender(argv({"-i", key, "stop", "192.0.2.7"}), {"PATH=" + fake, "HOME=" + dir.path()});
        int status = sender.wait(30000);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4) << status;
        EXPECT_EQ(sender.out, "");
        EXPECT_EQ(sender.err, "指令过长: 192.0.2.7: the signed command is " + std::to_string(payload) +
                                  " bytes, more than the 1024 bytes that the daemon reads\n");
        EXPECT_FALSE(receiver->next(300).has_value());
    }
}

// Whatever ssh-keygen writes that is not an armored signature is not sent: a stand-in for it on
// PATH writes each of these as the signature file and exits 0.
TEST_F(SendTest, SendsNothingButASignature)
{
    const std::string begin = kArmorBegin, end = kArmorEnd;
    const std::string written[] = {
        "",
        "not a signature\n",
        begin,
        begin + "U1NIU0lH\n",
        begin + "U1NIU0lH\n" + end.substr(0, end.size() - 1),  // no final line feed
        begin + "U1NIU0lH\n" + end + "more\n",
        "Signing file command-1\n" + begin + "U1NIU0lH\n" + end,
    };
    std::string fake = dir / "fake";
    std::filesystem::create_directories(fake);
    test::writeFile(fake + "/ssh-keygen",
                    "#!/bin/sh\nshift 6\nfor f; do /bin/cat '" + (dir / "armor") + "' >\"$f.sig\"; done\n", 0755);
    for (const std::string& armor : written) {
        SCOPED_TRACE(armor);
        test::writeFile(dir / "armor", armor);
        std::unique_ptr<Receiver> receiver = receiveIn(peer);
        Child sender(argv({"-i", key, "stop", "192.0.2.7"}), {"PATH=" + fake, "HOME=" + dir.path()});
        int status = sender.wait(30000);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4) << status;
        EXPECT_EQ(sender.out, "");
        EXPECT_EQ(sender.err, "签名失败: ssh-keygen: what it wrote is not an SSH signature\n");
        EXPECT_FALSE(receiver->next(300).has_value());
    }
}

// SIGINT, SIGTERM or SIGHUP while ssh-keygen signs (a stand-in that sleeps, as at a passphrase
// prompt) or while the answers are awaited: the program ends by that signal, the stand-in with
// it, and nothing of the files it signed is left in TMPDIR. Once signed, those files are gone
// already: a SIGKILL while the answers are awaited leaves none either.
TEST_F(SendTest, NoFileOutlivesASignal)
{
    std::string fake = dir / "fake";
    std::filesystem::create_directories(fake);
    // exec: the pid that it writes is the sleeper's.
    test::writeFile(fake + "/ssh-keygen", "#!/bin/sh\necho $$ > '" + dir / "keygen.pid" + "'\nexec /bin/sleep 20\n",
                    0755);
    enum Step { kSigning, kWaiting };
    int round = 0;
    for (Step step : {kSigning, kWaiting}) {
        // SIGKILL cannot be handled: nothing is left to clean up by then.
        for (int sig : step == kSigning ? std::vector<int>{SIGINT, SIGTERM, SIGHUP}
                                        : std::vector<int>{SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
            SCOPED_TRACE(std::string(step == kSigning ? "signing, " : "waiting, ") + strsignal(sig));
            std::string tmp = dir / ("tmp-" + std::to_string(++round));
            std::filesystem::create_directories(tmp);
            std::filesystem::remove(dir / "keygen.pid");
            std::unique_ptr<Receiver> silent = receiveIn(peer);
            Child sender(argv({"-i", key, "-w", "20", "stop", "192.0.2.7"}),
                         {"PATH=" + (step == kSigning ? fake : bin), "HOME=" + dir.path(), "TMPDIR=" + tmp});
            pid_t keygen = -1;
            if (step == kSigning) {
                for (int i = 0; i < 1000 && keygen <= 0; ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    if (std::filesystem::exists(dir / "keygen.pid"))
                        keygen = std::atoi(test::readFile(dir / "keygen.pid").c_str());
                }
                ASSERT_GT(keygen, 0) << "the stand-in for ssh-keygen did not start";
            } else {
                ASSERT_TRUE(silent->next(20000).has_value()) << "nothing was sent";
            }
            EXPECT_FALSE(std::filesystem::is_empty(tmp) && step == kSigning) << "nothing to clean up";
            sender.kill(sig);
            int status = sender.wait(10000);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
            EXPECT_TRUE(std::filesystem::is_empty(tmp));
            // Reaped by the program before it ended: no such process is left.
            if (keygen > 0) {
                EXPECT_TRUE(kill(keygen, 0) != 0 && errno == ESRCH) << "the stand-in still runs";
            }
        }
    }
}

// For one host, an answer counts only from its own port 8822: "acted" from another host of the
// segment, from a third party beyond it and from another port of the host itself are all
// ignored, and the host's own refusal, which came after them, is what is reported. For a
// broadcast, only port 8822 of the segment's hosts, one answer each: the rest is counted under -v.
TEST_F(SendTest, TakesAnswersOnlyFromWhereTheyMayCome)
{
    std::unique_ptr<Receiver> receiver = receiveIn(peer);
    Child one(argv({"-i", key, "-w", "3", "stop", "192.0.2.7"}), env());
    std::optional<Datagram> first = receiver->next(20000);
    ASSERT_TRUE(first.has_value());
    std::string line = commandLine(*first);
    sockaddr_in sender = senderOf(*first);
    receiver.reset();
    std::unique_ptr<Answerer> port8822, port9999;
    peer->run([&] {
        port8822 = std::make_unique<Answerer>(8822);
        port9999 = std::make_unique<Answerer>(9999);
    });
    std::string acted = "udp-powerd/1 acted\n" + line + "\n";
    for (const char* elsewhere : {"192.0.2.8", "192.0.2.66", "198.51.100.9"})
        EXPECT_TRUE(port8822->send(elsewhere, sender, acted)) << elsewhere;
    EXPECT_TRUE(port9999->send("192.0.2.7", sender, acted));
    const std::string late = "signed 41 s behind this host's clock, more than 30 s";
    EXPECT_TRUE(port8822->send("192.0.2.7", sender, "udp-powerd/1 refused window\n" + line + "\n" + late + "\n"));
    int status = one.wait(30000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << one.out << one.err;
    EXPECT_EQ(one.out, "已发送 " + std::to_string(first->payload.size()) + " 字节到 192.0.2.7:8822: " + line +
                           "\n192.0.2.7:8822 拒绝执行: 签名时间超出允许范围: " + late + "\n");

    port8822.reset();
    port9999.reset();
    receiver = receiveIn(peer);
    Child many(argv({"-v", "-i", key, "-w", "1", "--expect", "2", "stop", "192.0.2.255"}), env());
    first = receiver->next(20000);
    ASSERT_TRUE(first.has_value());
    line = commandLine(*first);
    sender = senderOf(*first);
    receiver.reset();
    peer->run([&] {
        port8822 = std::make_unique<Answerer>(8822);
        port9999 = std::make_unique<Answerer>(9999);
    });
    acted = "udp-powerd/1 acted\n" + line + "\n";
    EXPECT_TRUE(port9999->send("192.0.2.7", sender, acted));
    EXPECT_TRUE(port8822->send("198.51.100.9", sender, acted));
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(port8822->send("192.0.2.7", sender, acted));
    EXPECT_TRUE(port8822->send("192.0.2.8", sender, "not an answer\n"));
    EXPECT_TRUE(port8822->send("192.0.2.8", sender, "udp-powerd/1 acted\nstop 1 192.0.2.255\n"));
    status = many.wait(30000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status << many.out << many.err;
    std::string buffer = test::readFile("/proc/sys/net/core/rmem_default");
    buffer.resize(buffer.find('\n'));
    EXPECT_EQ(many.out, "签名密钥: " + fingerprintOf(key + ".pub") + " (" + key + ")\n已发送 " +
                            std::to_string(first->payload.size()) + " 字节到 192.0.2.255:8822: " + line +
                            "\n192.0.2.7:8822 已执行: " + line +
                            "\n192.0.2.255:8822: 1 台主机应答，1 台已执行，0 台执行失败，0 台拒绝执行\n"
                            "192.0.2.255:8822: 忽略了 8 个数据报: 2 个来源不符，2 个不是本指令的应答，4 个是重复的应答\n"
                            "192.0.2.255:8822: 接收缓冲区 " + buffer + " 字节\n");
    // After what ssh-keygen said, which -v shows.
    EXPECT_TRUE(many.err.ends_with(".sig\n已执行的主机少于预期: 1 台，预期 2 台\n")) << many.err;

    // All nodes of the link s0: its link-local addresses and its prefix 2001:db8::/64 may answer;
    // an address of another prefix, though it comes over the same link, may not.
    port8822.reset();
    port9999.reset();
    receiver = receiveIn(peer);
    Child link(argv({"-v", "-i", key, "-w", "1", "stop", "ff02::1%s0"}), env());
    first = receiver->next(20000);
    ASSERT_TRUE(first.has_value());
    line = commandLine(*first);
    for (const char* source : {"2001:db8:1::9", "2001:db8::7", "fe80::7"})
        receiver->replyFrom(*first, source, "udp-powerd/1 acted\n" + line + "\n");
    status = link.wait(30000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << link.out << link.err;
    std::string answered = "已发送 " + std::to_string(first->payload.size()) + " 字节到 [ff02::1%s0]:8822: " + line +
                           "\n[2001:db8::7]:8822 已执行: " + line + "\n[fe80::7%s0]:8822 已执行: " + line +
                           "\n[ff02::1%s0]:8822: 2 台主机应答，2 台已执行，0 台执行失败，0 台拒绝执行\n"
                           "[ff02::1%s0]:8822: 忽略了 1 个数据报: 1 个来源不符，0 个不是本指令的应答，0 个是重复的应答\n"
                           "[ff02::1%s0]:8822: 接收缓冲区 ";
    EXPECT_NE(link.out.find(answered), std::string::npos) << link.out;
}

// The host's first answers are lost (or never sent); a repeat of the same datagram, from the same
// port, fetches its final answer, as the daemon's record of what it did gives it. Once a host
// has said "acting", the sender waits for its final answer rather than repeating at once. A
// "replayed" refusal of a repeat is no refusal: the first datagram reached the host.
TEST_F(SendTest, ALostAnswerIsFetchedByARepeat)
{
    struct Case {
        std::string name;
        std::vector<std::string> first;     // answers to the first datagram
        bool quiet;                         // then no repeat comes for 3 s
        std::vector<std::string> then;      // answers after that
        std::vector<std::string> toRepeat;  // answers to the next repeat
        int exit;
        std::string outcome;                // "LINE" stands for the command line
        int sends;                          // datagrams that came, or -1
    };
    const std::string replayed = "udp-powerd/1 refused replayed\nLINE\n\"LINE\"\n";
    const std::vector<Case> cases = {
        {"both answers lost", {}, false, {}, {"udp-powerd/1 acted\nLINE\n"}, 0, "已执行: LINE\n", 2},
        {"final answer lost", {"udp-powerd/1 acting\nLINE\n"}, true, {}, {"udp-powerd/1 acted\nLINE\n"}, 0,
         "已执行: LINE\n", 2},
        {"acting, then acted", {"udp-powerd/1 acting\nLINE\n"}, true, {"udp-powerd/1 acted\nLINE\n"}, {}, 0,
         "已执行: LINE\n", 1},
        {"acting, then failed", {"udp-powerd/1 acting\nLINE\n"}, false, {"udp-powerd/1 failed\nLINE\nexit status 1\n"},
         {}, 1, "执行失败: LINE: exit status 1\n", 1},
        {"a repeat refused as replayed", {}, false, {}, {replayed}, 3,
         "结果未知: LINE: 重发的数据报被拒绝为重放 (第一个已到达该主机，但其应答未到)\n", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Receiver> receiver = receiveIn(peer);
        Child sender(argv({"-i", key, "-w", "6", "reboot", "192.0.2.7"}), env());
        std::optional<Datagram> first = receiver->next(20000);
        ASSERT_TRUE(first.has_value());
        std::string line = commandLine(*first);
        auto withLine = [&](std::string text) {
            for (size_t at; (at = text.find("LINE")) != std::string::npos;)
                text.replace(at, 4, line);
            return text;
        };
        auto answer = [&](const std::vector<std::string>& texts) {
            for (const std::string& text : texts)
                receiver->reply(*first, withLine(text));
        };
        size_t datagrams = 1;
        answer(c.first);
        if (c.quiet) {
            EXPECT_FALSE(receiver->next(3000).has_value()) << "repeated while the host was acting";
        }
        answer(c.then);
        if (!c.toRepeat.empty()) {
            std::optional<Datagram> repeat = receiver->next(10000);
            ASSERT_TRUE(repeat.has_value());
            ++datagrams;
            EXPECT_EQ(repeat->payload, first->payload);
            EXPECT_EQ(senderOf(*repeat).sin_port, senderOf(*first).sin_port) << "repeated from another port";
            answer(c.toRepeat);
        }
        int status = sender.wait(30000);
        for (std::optional<Datagram> more; datagrams < 10 && (more = receiver->next(100));)
            ++datagrams;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.exit) << status << sender.out << sender.err;
        EXPECT_EQ(sender.out, "已发送 " + std::to_string(first->payload.size()) + " 字节到 192.0.2.7:8822: " + line +
                                  "\n192.0.2.7:8822 " + withLine(c.outcome));
        EXPECT_EQ(sender.err, "");
        if (c.sends >= 0) {
            EXPECT_EQ(datagrams, static_cast<size_t>(c.sends));
        }
    }
}

// What a host says is shown escaped: control bytes (a clipboard write, a cleared screen, a line
// overwritten), a right-to-left override and bytes that are not UTF-8 cannot reach the terminal
// as they are.
TEST_F(SendTest, ShowsWhatAHostSaysEscaped)
{
    struct Case {
        std::string detail;
        std::string head;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"\x1b]52;c;aGk=\x07\x1b[2J\x1b[1A\r\x1b[Kfake ok", "failed",
         "执行失败: LINE: \\x1b]52;c;aGk=\\x07\\x1b[2J\\x1b[1A\\x0d\\x1b[Kfake ok\n"},
        {"\xe2\x80\xae" "kO \\ \xff\xfe 好", "refused window",
         "拒绝执行: 签名时间超出允许范围: \\xe2\\x80\\xaekO \\\\ \\xff\\xfe 好\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        std::unique_ptr<Receiver> receiver = receiveIn(peer);
        Child sender(argv({"-i", key, "stop", "192.0.2.7"}), env());
        std::optional<Datagram> first = receiver->next(20000);
        ASSERT_TRUE(first.has_value());
        std::string line = commandLine(*first);
        receiver->answer(*first, c.head, c.detail);
        int status = sender.wait(30000);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        std::string shown = c.shown;
        if (size_t at = shown.find("LINE"); at != std::string::npos)
            shown.replace(at, 4, line);
        EXPECT_EQ(sender.out, "已发送 " + std::to_string(first->payload.size()) + " 字节到 192.0.2.7:8822: " + line +
                                  "\n192.0.2.7:8822 " + shown);
    }
}

// A segment of hosts beside the test's own: f0 here with 10.20.0.1/16, f1 in `peer` with an
// address 10.20.N.M for each host; gone with it.
class Fleet {
public:
    Fleet(const test::Namespace& peer, const test::TempDir& dir, int hosts)
    {
        std::string batch;
        for (int i = 0; i < hosts; ++i)
            batch += "addr add " + address(i) + "/16 dev f1\n";
        test::writeFile(dir / "fleet.batch", batch);
        made_ = test::shell("ip link add f0 type veth peer name f1 netns " + peer.path()) &&
                test::shell("ip link set f0 up && ip addr add 10.20.0.1/16 dev f0") &&
                peer.shell("ip -batch '" + dir / "fleet.batch" + "' && ip link set f1 up");
    }
    ~Fleet() { test::shell("ip link del f0 2>/dev/null"); }
    Fleet(const Fleet&) = delete;
    Fleet& operator=(const Fleet&) = delete;
    bool made() const { return made_; }
    /// The address of host `i`, from 10.20.0.2 on.
    static std::string address(int i) { return "10.20." + std::to_string((i + 2) / 256) + "." + std::to_string((i + 2) % 256); }

private:
    bool made_ = false;
};

// The datagrams that the kernel dropped at this namespace's UDP socket on `port` for want of
// room, as /proc/net/udp counts them (its last column).
long dropsAt(uint16_t port)
{
    std::istringstream table(test::readFile("/proc/net/udp"));
    char local[8];
    snprintf(local, sizeof local, ":%04X", port);
    std::string row;
    std::getline(table, row);  // the heading
    while (std::getline(table, row)) {
        std::istringstream columns(row);
        std::vector<std::string> fields;
        for (std::string field; columns >> field;)
            fields.push_back(field);
        if (fields.size() > 2 && fields[1].ends_with(local))
            return std::stol(fields.back());
    }
    return -1;
}

// Hundreds of hosts answer a broadcast at once, each from its own address. Every answer is
// counted, or the kernel's drops are reported exactly: the hosts reported and the answers lost
// add up to the fleet. Stopped (SIGSTOP) while they answer, the sender finds them all in its
// buffer at once: sized for --expect 300 it holds them; sized for 10 (the kernel's default
// buffer, then) it cannot, and says how many it lost. A thousand hosts that say "acting" and
// "acted" within a few milliseconds are all counted.
TEST_F(SendTest, CountsEveryAnswerOfAFleet)
{
    struct Case {
        int hosts;
        std::vector<std::string> args;  // before the word
        bool stopped;                   // the sender stopped while the hosts answer
        bool acting;                    // each host says "acting" before "acted"
        bool drops;                     // the kernel must drop some
    };
    const Case cases[] = {
        {300, {"--expect", "300"}, true, false, false},
        {300, {"--expect", "10"}, true, false, true},
        {1000, {}, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.hosts) + " hosts " + testing::PrintToString(c.args));
        Fleet fleet(*peer, dir, c.hosts);
        ASSERT_TRUE(fleet.made());
        std::unique_ptr<Receiver> receiver = receiveIn(peer);
        std::vector<std::string> args{"-i", key, "-w", "2"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {"stop", "10.20.255.255"});
        Child sender(argv(args), env());
        std::optional<Datagram> first = receiver->next(20000);
        ASSERT_TRUE(first.has_value());
        std::string line = commandLine(*first);
        sockaddr_in to = senderOf(*first);
        receiver.reset();
        std::unique_ptr<Answerer> hosts;
        peer->run([&] { hosts = std::make_unique<Answerer>(8822); });
        if (c.stopped)
            sender.kill(SIGSTOP);
        int sent = 0;
        for (int i = 0; i < c.hosts; ++i) {
            if (c.acting)
                sent += hosts->send(Fleet::address(i), to, "udp-powerd/1 acting\n" + line + "\n");
            sent += hosts->send(Fleet::address(i), to, "udp-powerd/1 acted\n" + line + "\n");
        }
        ASSERT_EQ(sent, c.hosts * (c.acting ? 2 : 1));
        // Until the kernel has dropped what it must, so that the sender finds a full buffer.
        for (int i = 0; c.drops && i < 200 && dropsAt(ntohs(to.sin_port)) <= 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (c.stopped)
            sender.kill(SIGCONT);
        int status = sender.wait(30000);
        ASSERT_TRUE(WIFEXITED(status)) << status << sender.err;
        EXPECT_EQ(WEXITSTATUS(status), 0) << sender.err;

        size_t acted = 0;
        for (size_t at = 0; (at = sender.out.find(":8822 已执行: " + line + "\n", at)) != std::string::npos; ++at)
            ++acted;
        std::string summary = "\n10.20.255.255:8822: " + std::to_string(acted) + " 台主机应答，" + std::to_string(acted) +
                              " 台已执行，0 台执行失败，0 台拒绝执行\n";
        size_t lost = 0;
        const std::string lostAt = "10.20.255.255:8822: 本机丢失了 ";
        if (size_t at = sender.out.find(lostAt); at != std::string::npos)
            lost = std::stoul(sender.out.substr(at + lostAt.size()));
        EXPECT_NE(sender.out.find(summary), std::string::npos) << sender.out.substr(sender.out.size() - 300);
        EXPECT_EQ(acted + lost, static_cast<size_t>(c.hosts));
        if (c.drops) {
            EXPECT_GT(lost, 0u);
            EXPECT_TRUE(sender.out.ends_with(summary.substr(1) + lostAt + std::to_string(lost) +
                                             " 个应答 (接收缓冲区已满)，已执行的主机可能多于所报告的\n"))
                << sender.out.substr(sender.out.size() - 300);
        } else {
            EXPECT_EQ(lost, 0u);
            EXPECT_TRUE(sender.out.ends_with(summary)) << sender.out.substr(sender.out.size() - 300);
        }
    }
}

// 900 hosts named one by one, by a sender whose soft limit of open files (256 here, 1,024 on
// many desktops) is below a socket for each: it raises the limit towards the hard one, so every
// host gets its datagram and has its answer counted. (Not more hosts: past 1,024 the kernel's
// neighbour table, which is not the test's to raise, is full.)
TEST_F(SendTest, NamesHostsPastTheOpenFileLimit)
{
    std::string prlimit = tool("prlimit");
    if (prlimit.empty())
        GTEST_SKIP() << "needs prlimit (util-linux)";
    const int count = 900;
    Fleet fleet(*peer, dir, count);
    ASSERT_TRUE(fleet.made());
    std::unique_ptr<Receiver> receiver = receiveIn(peer);
    receiver->enlarge(16 << 20);
    std::vector<std::string> args{prlimit, "--nofile=256:20000", UDP_POWERD_SEND_BINARY, "-i", key, "-w", "20", "stop"};
    for (int i = 0; i < count; ++i)
        args.push_back(Fleet::address(i));
    Child sender(args, env());
    // Each host's first datagram answered from the address that it was sent to.
    std::vector<std::string> answered;
    for (std::optional<Datagram> d; answered.size() < static_cast<size_t>(count) && (d = receiver->next(20000));) {
        if (std::find(answered.begin(), answered.end(), d->destination) != answered.end())
            continue;
        receiver->replyFrom(*d, "::ffff:" + d->destination, "udp-powerd/1 acted\n" + commandLine(*d) + "\n");
        answered.push_back(d->destination);
    }
    int status = sender.wait(60000);
    EXPECT_EQ(answered.size(), static_cast<size_t>(count));
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << sender.err.substr(0, 300);
    EXPECT_EQ(sender.err, "");
    size_t acted = 0;
    for (size_t at = 0; (at = sender.out.find(":8822 已执行: stop ", at)) != std::string::npos; ++at)
        ++acted;
    EXPECT_EQ(acted, static_cast<size_t>(count));
}

// The README's one-liner for senders without udp-powerd-send, run exactly as written but for its
// first line, which names the host and the key.
TEST_F(SendTest, ReadmeOneLinerSendsASignedCommand)
{
    std::string nc = tool("nc"), bash = tool("bash"), date = tool("date");
    if (nc.empty() || bash.empty() || date.empty())
        GTEST_SKIP() << "needs nc (netcat-openbsd), bash and date";
    std::string script = test::readmeOneLiner("192.0.2.7", key);
    ASSERT_FALSE(script.empty()) << "no sign-and-send block in README.md";
    for (const std::string& program : {nc, date})
        std::filesystem::create_symlink(program, bin + "/" + std::filesystem::path(program).filename().string());

    std::unique_ptr<Receiver> receiver = receiveIn(peer);
    std::time_t before = std::time(nullptr);
    Child oneLiner({bash, "-c", script}, env());
    int status = oneLiner.wait(30000);
    std::time_t after = std::time(nullptr);
    ASSERT_EQ(status, 0) << script << oneLiner.out << oneLiner.err;
    std::optional<Datagram> datagram = receiver->next(5000);
    ASSERT_TRUE(datagram.has_value()) << script;
    EXPECT_EQ(datagram->destination, "192.0.2.7");
    expectSigned(*datagram, "stop", "192.0.2.7", before, after, key + ".allowed");
    EXPECT_FALSE(receiver->next(200).has_value()) << "a second datagram";
}

}  // namespace
