// Integration tests of the sender udp-powerd-send: the built program, with a PATH holding only
// ssh-keygen, sends into a private network namespace, where the test receives on port 8822 of a
// peer across a veth pair (or of loopback); `ssh-keygen -Y verify` judges every signature.
#include <arpa/inet.h>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "address.h"
#include "origin.h"
#include "process.h"
#include "support.h"

namespace {

using test::Child;
using test::TempDir;

const std::string kUsage = "usage: udp-powerd-send [-i KEY] [-a ADDRESS] WORD HOST\n";
const std::string kArmorBegin = "-----BEGIN SSH SIGNATURE-----\n";
const std::string kArmorEnd = "-----END SSH SIGNATURE-----\n";

// The sender's side is the test's private namespace: s0 with 192.0.2.1, 2001:db8::1 and
// fe80::1. The peer namespace holds r0 with 192.0.2.7, 2001:db8::7 and fe80::7.
const std::string kSenderSetup =
    "ip link set s0 up && ip addr add 192.0.2.1/24 dev s0 && ip addr add 2001:db8::1/64 dev s0 nodad"
    " && ip addr add fe80::1/64 dev s0 nodad && ip route add 255.255.255.255/32 dev s0";
const std::string kPeerSetup =
    "ip link set r0 up && ip addr add 192.0.2.7/24 dev r0 && ip addr add 2001:db8::7/64 dev r0 nodad"
    " && ip addr add fe80::7/64 dev r0 nodad";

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
    if (!test::enterPrivateNetwork(&failed))
        return nullptr;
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
};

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
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        ssize_t n = recvmsg(fd_, &message, 0);
        if (n < 0)
            return std::nullopt;
        std::optional<in6_addr> destination = packetDestination(message);
        return Datagram{std::string(buffer, static_cast<size_t>(n)),
                        destination ? destinationText(*destination) : "?"};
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
        key = makeKey(dir / ".ssh/id_ed25519");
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

// Each way of naming the host and the address signed: exactly one datagram arrives where it was
// sent, naming the destination that it was sent to (or the one -a named), signed by the key,
// and the program says so on one line.
TEST_F(SendTest, SendsOneSignedDatagram)
{
    enum Where { kPeer, kHere };
    struct Case {
        std::vector<std::string> args;  // "KEY" stands for the key file
        Where where;
        std::string to;                  // the address and port as the program reports them
        std::string signedDestination;
        std::string packetDestination;
    };
    const std::vector<Case> cases = {
        {{"-i", "KEY", "stop", "192.0.2.7"}, kPeer, "192.0.2.7:8822", "192.0.2.7", "192.0.2.7"},
        {{"-i", "KEY", "reboot", "2001:db8::7"}, kPeer, "[2001:db8::7]:8822", "2001:db8::7", "2001:db8::7"},
        // Signed in the form that the daemon writes.
        {{"-i", "KEY", "shutdown", "2001:DB8:0:0::7"}, kPeer, "[2001:db8::7]:8822", "2001:db8::7", "2001:db8::7"},
        {{"-i", "KEY", "stop", "::ffff:192.0.2.7"}, kPeer, "192.0.2.7:8822", "192.0.2.7", "192.0.2.7"},
        {{"-i", "KEY", "stop", "192.0.2.255"}, kPeer, "192.0.2.255:8822", "192.0.2.255", "192.0.2.255"},
        {{"-i", "KEY", "stop", "255.255.255.255"}, kPeer, "255.255.255.255:8822", "255.255.255.255",
         "255.255.255.255"},
        {{"-i", "KEY", "stop", "ff02::1%s0"}, kPeer, "[ff02::1%s0]:8822", "ff02::1", "ff02::1"},
        {{"-i", "KEY", "reboot", "fe80::7%s0"}, kPeer, "[fe80::7%s0]:8822", "fe80::7", "fe80::7"},
        {{"-i", "KEY", "stop", "localhost"}, kHere, "127.0.0.1:8822", "127.0.0.1", "127.0.0.1"},
        // Behind NAT: the address signed is not the one sent to.
        {{"-i", "KEY", "-a", "198.51.100.20", "stop", "192.0.2.7"}, kPeer, "192.0.2.7:8822", "198.51.100.20",
         "192.0.2.7"},
        {{"-a", "2001:DB8::0:20", "-i", "KEY", "reboot", "192.0.2.7"}, kPeer, "192.0.2.7:8822", "2001:db8::20",
         "192.0.2.7"},
        // The default key, $HOME/.ssh/id_ed25519; any word is sent, and the daemon decides.
        {{"hibernate", "192.0.2.7"}, kPeer, "192.0.2.7:8822", "192.0.2.7", "192.0.2.7"},
        {{"关机", "192.0.2.7"}, kPeer, "192.0.2.7:8822", "192.0.2.7", "192.0.2.7"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        std::string word = args[args.size() - 2];
        SCOPED_TRACE(testing::PrintToString(args));
        for (std::string& arg : args)
            if (arg == "KEY")
                arg = key;
        std::unique_ptr<Receiver> receiver = receiveIn(c.where == kPeer ? peer : nullptr);

        std::time_t before = std::time(nullptr);
        Child sender(argv(args), env());
        int status = sender.wait(30000);
        std::time_t after = std::time(nullptr);
        ASSERT_EQ(status, 0) << sender.out << sender.err;
        EXPECT_EQ(sender.err.find("udp-powerd-send"), std::string::npos) << sender.err;

        std::optional<Datagram> datagram = receiver->next(5000);
        ASSERT_TRUE(datagram.has_value());
        EXPECT_EQ(datagram->destination, c.packetDestination);
        std::string line = expectSigned(*datagram, word, c.signedDestination, before, after, key + ".allowed");
        EXPECT_EQ(sender.out, "已发送 " + std::to_string(datagram->payload.size()) + " 字节到 " + c.to + ": " + line + "\n");
        EXPECT_FALSE(receiver->next(200).has_value()) << "a second datagram";
    }
}

// A key that only ssh-agent holds, named by its public half: ssh-keygen has the agent sign.
TEST_F(SendTest, SignsWithAKeyInTheAgent)
{
    std::string agentProgram = tool("ssh-agent"), addProgram = tool("ssh-add");
    if (agentProgram.empty() || addProgram.empty())
        GTEST_SKIP() << "needs ssh-agent and ssh-add (openssh-client)";
    std::string agentKey = makeKey(dir / "agent_ed25519");
    std::string socketEntry = "SSH_AUTH_SOCK=" + dir / "agent.sock";

    Child agent({agentProgram, "-D", "-a", dir / "agent.sock"}, env());
    ASSERT_TRUE(agent.waitForOutput("SSH_AUTH_SOCK=", 1, 10000)) << agent.out << agent.err;
    Child add({addProgram, "-q", agentKey}, env({socketEntry}));
    ASSERT_EQ(add.wait(10000), 0) << add.out << add.err;
    std::filesystem::remove(agentKey);  // the agent's copy is the only one left

    std::unique_ptr<Receiver> receiver = receiveIn(peer);
    std::time_t before = std::time(nullptr);
    Child sender(argv({"-i", agentKey + ".pub", "reboot", "192.0.2.7"}), env({socketEntry}));
    int status = sender.wait(30000);
    std::time_t after = std::time(nullptr);
    agent.kill(SIGTERM);
    EXPECT_NE(agent.wait(5000), -1);

    ASSERT_EQ(status, 0) << sender.out << sender.err;
    std::optional<Datagram> datagram = receiver->next(5000);
    ASSERT_TRUE(datagram.has_value());
    std::string line = expectSigned(*datagram, "reboot", "192.0.2.7", before, after, agentKey + ".allowed");
    EXPECT_EQ(sender.out, "已发送 " + std::to_string(datagram->payload.size()) + " 字节到 192.0.2.7:8822: " + line + "\n");
    EXPECT_FALSE(receiver->next(200).has_value()) << "a second datagram";
}

// Every failure sends nothing: one line on standard error and exit status 1, or the usage and
// exit status 2.
TEST_F(SendTest, FailsWithoutSending)
{
    enum Match { kExact, kEndsWith, kStartsWith };
    struct Case {
        std::vector<std::string> args;  // "KEY" stands for the key file, "DIR" for the test's directory
        int exit;
        Match match;
        std::string err;
        bool withoutSshKeygen = false;  // PATH names an empty directory
    };
    const std::string kWordFailure = ": white space or a control character in it\n";
    const std::vector<Case> cases = {
        // ssh-keygen's own message comes first, on its standard error.
        {{"-i", "DIR/missing", "stop", "192.0.2.7"}, 1, kEndsWith,
         "\nudp-powerd-send: ssh-keygen: exit status 255\n"},
        {{"-i", "KEY", "stop", "192.0.2.7"}, 1, kExact,
         "udp-powerd-send: run ssh-keygen: no such file or directory\n", true},
        {{"-i", "KEY", "st op", "192.0.2.7"}, 1, kExact, "udp-powerd-send: command word \"st op\"" + kWordFailure},
        {{"-i", "KEY", "stop\n", "192.0.2.7"}, 1, kExact, "udp-powerd-send: command word \"stop\\x0a\"" + kWordFailure},
        {{"-i", "KEY", "stop\u3000", "192.0.2.7"}, 1, kExact,
         "udp-powerd-send: command word \"stop\\xe3\\x80\\x80\"" + kWordFailure},
        {{"-i", "KEY", "\u00a0stop", "192.0.2.7"}, 1, kExact,
         "udp-powerd-send: command word \"\\xc2\\xa0stop\"" + kWordFailure},
        {{"-i", "KEY", "st\xe3 op", "192.0.2.7"}, 1, kExact, "udp-powerd-send: command word \"st\\xe3 op\"" + kWordFailure},
        {{"-i", "KEY", "st\x01op", "192.0.2.7"}, 1, kExact, "udp-powerd-send: command word \"st\\x01op\"" + kWordFailure},
        {{"-i", "KEY", "", "192.0.2.7"}, 1, kExact, "udp-powerd-send: the command word is empty\n"},
        {{"-i", "KEY", "stop", "no-such-host.invalid"}, 1, kStartsWith,
         "udp-powerd-send: lookup no-such-host.invalid: "},
        {{"-i", "KEY", "stop", "fe80::7"}, 1, kExact,
         "udp-powerd-send: fe80::7: a link-local address needs its interface, as in fe80::7%eth0\n"},
        {{"-i", "KEY", "-a", "fe80::7%s0", "stop", "192.0.2.7"}, 1, kExact,
         "udp-powerd-send: -a \"fe80::7%s0\": not an IP address (no zone, no brackets)\n"},
        {{"-i", "KEY", "-a", "[2001:db8::7]", "stop", "192.0.2.7"}, 1, kExact,
         "udp-powerd-send: -a \"[2001:db8::7]\": not an IP address (no zone, no brackets)\n"},
        {{}, 2, kExact, kUsage},
        {{"stop"}, 2, kExact, kUsage},
        {{"stop", "192.0.2.7", "extra"}, 2, kExact, kUsage},
        {{"-x", "stop", "192.0.2.7"}, 2, kExact, kUsage},
        {{"-i"}, 2, kExact, kUsage},
        {{"stop", "-i", "KEY", "192.0.2.7"}, 2, kExact, kUsage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::vector<std::string> args = c.args;
        for (std::string& arg : args) {
            if (arg == "KEY")
                arg = key;
            else if (arg.starts_with("DIR/"))
                arg = dir.path() + arg.substr(3);
        }
        std::string empty = dir / "empty";
        std::filesystem::create_directories(empty);
        std::unique_ptr<Receiver> there = receiveIn(peer), here = receiveIn(nullptr);

        Child sender(argv(args), c.withoutSshKeygen ? std::vector<std::string>{"PATH=" + empty, "HOME=" + dir.path()}
                                                     : env());
        int status = sender.wait(30000);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), c.exit);
        EXPECT_EQ(sender.out, "");
        if (c.match == kExact)
            EXPECT_EQ(sender.err, c.err);
        else if (c.match == kEndsWith)
            EXPECT_TRUE(sender.err.ends_with(c.err)) << sender.err;
        else
            EXPECT_TRUE(sender.err.starts_with(c.err) && sender.err.ends_with("\n") &&
                        sender.err.find('\n') == sender.err.size() - 1)
                << sender.err;
        EXPECT_FALSE(there->next(300).has_value());
        EXPECT_FALSE(here->next(0).has_value());
    }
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
