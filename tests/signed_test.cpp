// Signed commands end to end: daemons and senders in network namespaces of their own on one
// bridge, keys and signatures made by the real ssh-keygen, a fake shutdown on PATH.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cmath>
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
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include "answer.h"
#include "listener_fixture.h"
#include "support.h"

namespace {

using test::kPowerOff;
using test::kRestart;
using test::kStarted;
using test::received;

constexpr const char* kSender = "10.78.0.2";
constexpr const char* kSenderLinkLocal = "fe80::2";

// One host on the bridge br0: a namespace with eth0 at 10.78.0.N/24 and fe80::N.
struct Host {
    explicit Host(int n) : ipv4("10.78.0." + std::to_string(n)), linkLocal("fe80::" + std::to_string(n))
    {
        std::string side = "br" + std::to_string(n);
        EXPECT_TRUE(test::shell("ip link add " + side + " type veth peer name eth0 netns " + ns.path() +
                                " && ip link set " + side + " master br0 up"));
        EXPECT_TRUE(ns.shell("ip link set eth0 up && ip addr add " + ipv4 + "/24 dev eth0 && ip addr add " +
                             linkLocal + "/64 dev eth0 nodad"));
    }

    test::Namespace ns;
    std::string ipv4, linkLocal;
};

// A UDP socket bound to ADDRESS:PORT in the namespace of the thread that makes it, reading what
// comes to it. "::" takes IPv4 and IPv6 alike, broadcasts and the all-nodes group included.
class Inbox {
public:
    Inbox(const std::string& address, uint16_t port)
    {
        sockaddr_storage bound{};
        socklen_t length = sizeof(sockaddr_in);
        bool v6 = address.find(':') != std::string::npos;
        if (v6) {
            auto& in6 = reinterpret_cast<sockaddr_in6&>(bound);
            in6.sin6_family = AF_INET6;
            in6.sin6_port = htons(port);
            inet_pton(AF_INET6, address.c_str(), &in6.sin6_addr);
            length = sizeof in6;
        } else {
            auto& in = reinterpret_cast<sockaddr_in&>(bound);
            in.sin_family = AF_INET;
            in.sin_port = htons(port);
            inet_pton(AF_INET, address.c_str(), &in.sin_addr);
        }
        fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        int off = 0;
        if (fd_ < 0 || (v6 && setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) ||
            bind(fd_, reinterpret_cast<sockaddr*>(&bound), length) != 0)
            throw std::runtime_error("cannot bind to " + address + ":" + std::to_string(port));
    }
    ~Inbox() { close(fd_); }
    Inbox(const Inbox&) = delete;
    Inbox& operator=(const Inbox&) = delete;

    /// Sends `payload` to port 8822 of `to` from this socket.
    void send(const std::string& to, const std::string& payload) const
    {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons(8822);
        inet_pton(AF_INET, to.c_str(), &in.sin_addr);
        if (sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&in), sizeof in) < 0)
            throw std::runtime_error("cannot send to " + to);
    }

    /// The next datagram, or nothing after `ms`.
    std::optional<std::string> next(int ms) const
    {
        pollfd readable{fd_, POLLIN, 0};
        if (poll(&readable, 1, ms) != 1)
            return std::nullopt;
        char buffer[65536];
        ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        return n < 0 ? std::nullopt : std::optional<std::string>(std::string(buffer, static_cast<size_t>(n)));
    }

private:
    int fd_ = -1;
};

class Signed : public test::ListenerTest {
protected:
    void SetUp() override
    {
        test::ListenerTest::SetUp();
        if (IsSkipped())
            return;
        std::string why;
        if (!test::SshKeygen::available(&why) || !test::shell("command -v ip >/dev/null"))
            GTEST_SKIP() << (why.empty() ? "needs ip(8) from iproute2" : why);
        ASSERT_TRUE(test::shell("ip link add br0 type bridge && ip link set br0 up"));
        a = keygen.makeKey("a");
        b = keygen.makeKey("b");
        sender = std::make_unique<Host>(2);
        // The stranger has two addresses: one that a daemon lists with another key, one unlisted.
        stranger = std::make_unique<Host>(4);
        ASSERT_TRUE(stranger->ns.shell("ip addr add 10.78.0.5/24 dev eth0"));
    }

    std::string publicKey(const std::string& key) const
    {
        std::string line = test::readFile(key + ".pub");
        return line.substr(0, line.find('\n'));
    }

    // A daemon in `host`'s namespace with the senders file `list` and a record of its own. It
    // starts 10 s in the past by its clock, which then runs on with the real time, so that a
    // command signed now is past its first seconds, when signed commands are refused.
    struct Daemon {
        std::unique_ptr<test::Child> child;
        std::string record;
    };
    // With `ipv4Only`, the daemon runs as on a host without IPv6; `how` says how it starts. An
    // LD_PRELOAD in `extra` is preloaded beside the clock's shim.
    Daemon startIn(Host& host, const std::string& list, bool backdated = true,
                   const std::vector<std::string>& extra = {}, bool ipv4Only = false, const test::Start& how = {})
    {
        std::string name = "host" + host.ipv4.substr(host.ipv4.rfind('.') + 1);
        test::writeFile(dir / (name + ".senders"), list);
        Daemon daemon{nullptr, dir / (name + ".record")};
        std::vector<std::string> environment{"PATH=" + bin, "FAKE_SHUTDOWN_RECORD=" + daemon.record,
                                             "UDP_POWERD_SENDERS_FILE=" + (dir / (name + ".senders"))};
        std::string preload = ipv4Only ? std::string(" ") + IPV4_ONLY_SHIM : "";
        for (const std::string& entry : extra)
            if (entry.starts_with("LD_PRELOAD="))
                preload += " " + entry.substr(entry.find('=') + 1);
        for (const std::string& entry : clock.env())
            environment.push_back(entry.starts_with("LD_PRELOAD=") ? entry + preload : entry);
        for (const std::string& entry : extra)
            if (!entry.starts_with("LD_PRELOAD="))
                environment.push_back(entry);
        if (backdated)
            clock.shift(-10);
        host.ns.run([&] { daemon.child = start(environment, how); });
        if (backdated)
            clock.shift(0);
        return daemon;
    }

    // "WORD NOW DESTINATION", signed by `key`.
    std::string signedCommand(const std::string& word, const std::string& destination, const std::string& key)
    {
        std::string line = commandLine(word, destination);
        return test::signedPayload(line, keygen.sign(key, line));
    }

    static std::string commandLine(const std::string& word, const std::string& destination)
    {
        return word + " " + std::to_string(std::time(nullptr)) + " " + destination;
    }

    // "WORD NOW DESTINATION", signed by the security key `sk` as `signing` says; ssh-keygen
    // judges the signature first, and takes it touched or not.
    std::string skSignedCommand(const std::string& word, const std::string& destination,
                                const test::SoftwareSecurityKey& sk, const test::SoftwareSecurityKey::Signing& signing)
    {
        std::string line = commandLine(word, destination);
        std::string signature = sk.sign(line, signing);
        EXPECT_TRUE(keygen.verify(sk.publicLine("sk"), line, signature)) << line;
        return test::signedPayload(line, signature);
    }

    // The entry of a signed command acted on: its sender, and the key's fingerprint and comment.
    static std::string signedBy(const std::string& from, const std::string& fingerprint, const std::string& comment)
    {
        return "T 签名指令已验证: " + from + ": key " + fingerprint + " \"" + comment + "\"\n";
    }

    uint16_t sendFrom(Host& host, const std::string& from, const std::string& to, const std::string& payload)
    {
        uint16_t port = 0;
        host.ns.run([&] { port = test::sendDatagram(from, to, payload); });
        return port;
    }

    static std::vector<std::string> argsOf(const std::string& record)
    {
        std::vector<std::string> all;
        for (const test::FakeRun& run : test::readFakeRuns(record))
            all.push_back(run.args[1]);
        return all;
    }

    // Until `record` holds `count` runs of the fake, at most 5 s.
    static void awaitRuns(const std::string& record, size_t count)
    {
        for (int i = 0; i < 500 && test::readFakeRuns(record).size() < count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    // udp-powerd-send run in the sender's namespace to its end, with ssh-keygen on its PATH and
    // `extra` in its environment.
    test::Run sendCommand(const std::vector<std::string>& args, const std::vector<std::string>& extra = {})
    {
        std::string tools = dir / "tools";
        if (!std::filesystem::exists(tools)) {
            std::filesystem::create_directories(tools);
            std::filesystem::create_symlink("/usr/bin/ssh-keygen", tools + "/ssh-keygen");
        }
        std::vector<std::string> argv{UDP_POWERD_SEND_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> env{"PATH=" + tools, "HOME=" + dir.path()};
        env.insert(env.end(), extra.begin(), extra.end());
        test::Run run{-1, "", ""};
        sender->ns.run([&] {
            test::Child send(argv, env);
            int status = send.wait(30000);
            run = {WIFEXITED(status) ? WEXITSTATUS(status) : -1, send.out, send.err};
        });
        return run;
    }

    // The line that the sender printed after "已发送 N 字节到 TO: ".
    static std::string sentLine(const std::string& out)
    {
        size_t colon = out.find(":8822: ");
        return colon == std::string::npos ? "" : out.substr(colon + 7, out.find('\n') - colon - 7);
    }

    // The fake utility's run number `count` in `record`, once it has stopped itself
    // (FAKE_SHUTDOWN_SIGNAL=SIGSTOP), at most 5 s; continued when this goes, so that no run is
    // left stopped, whatever the test found.
    struct Stopped {
        pid_t pid = -1;
        bool stopped = false;
        Stopped() = default;
        Stopped(const Stopped&) = delete;
        Stopped& operator=(const Stopped&) = delete;
        Stopped(Stopped&& other) noexcept : pid(std::exchange(other.pid, -1)), stopped(other.stopped) {}
        ~Stopped() { resume(); }
        void resume()
        {
            if (pid > 0)
                ::kill(pid, SIGCONT);
            pid = -1;
        }
    };
    static Stopped stoppedUtility(const std::string& record, size_t count)
    {
        Stopped utility;
        awaitRuns(record, count);
        std::vector<test::FakeRun> runs = test::readFakeRuns(record);
        if (runs.size() < count)
            return utility;
        utility.pid = runs[count - 1].pid;
        std::string stat = "/proc/" + std::to_string(utility.pid) + "/stat";
        for (int i = 0; i < 500 && !utility.stopped; ++i) {
            std::string state = test::readFile(stat);
            utility.stopped = state.find(") T ") != std::string::npos;
            if (!utility.stopped)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return utility;
    }

    // Until a datagram waits in `daemon`'s socket on port 8822, as its network namespace's
    // tables show it, at most 5 s.
    static bool queued(const test::Child& daemon)
    {
        std::string tables = "/proc/" + std::to_string(daemon.pid()) + "/net/";
        for (int i = 0; i < 500; ++i) {
            for (const char* table : {"udp", "udp6"}) {
                // "sl local_address rem_address st tx_queue:rx_queue ...", the queues in hexadecimal.
                std::istringstream rows(test::readFile(tables + table));
                for (std::string row; std::getline(rows, row);) {
                    std::istringstream fields(row);
                    std::string number, local, remote, state, queues;
                    fields >> number >> local >> remote >> state >> queues;
                    if (local.ends_with(":2276") && queues.find(':') != std::string::npos &&
                        std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16) > 0)
                        return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    test::SshKeygen keygen{dir};
    test::DaemonClock clock{dir};
    std::string a, b;
    std::unique_ptr<Host> sender, stranger;
};

// One host that lists the sender with key A (and the stranger's first address with key B), and a
// second host that trusts A as well. Only the signed command from the sender is acted on, once;
// everything else that could pass for it is refused, each with its own entry.
TEST_F(Signed, OnlyTheSignedCommandIsActedOnOnce)
{
    Host first(11), second(12);
    std::string list = std::string(kSender) + " " + publicKey(a) + "\n10.78.0.4 " + publicKey(b) + "\n";
    Daemon one = startIn(first, list);
    Daemon two = startIn(second, list);

    uint16_t unsignedPort = sendFrom(*sender, kSender, first.ipv4, "stop");
    std::string stop = signedCommand("stop", first.ipv4, a);
    std::string line = stop.substr(0, stop.find('\n'));
    uint16_t actedPort = sendFrom(*sender, kSender, first.ipv4, stop);
    ASSERT_TRUE(one.child->waitForOutput(kPowerOff)) << one.child->out << one.child->err;
    awaitRuns(one.record, 1);

    // Captured and sent again: as it was, with CRLF line ends, and to the next host.
    std::string crlf;
    for (char c : stop)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    uint16_t replayPort = sendFrom(*sender, kSender, first.ipv4, stop);
    uint16_t crlfPort = sendFrom(*sender, kSender, first.ipv4, crlf);
    uint16_t otherHostPort = sendFrom(*sender, kSender, second.ipv4, stop);
    // A key that the host lists, but for another address; and a sender that it does not list.
    uint16_t wrongKeyPort = sendFrom(*stranger, "10.78.0.4", first.ipv4, signedCommand("stop", first.ipv4, a));
    std::string unlisted = signedCommand("stop", first.ipv4, a);
    uint16_t unlistedPort = sendFrom(*stranger, "10.78.0.5", first.ipv4, unlisted);

    auto from = [](const std::string& address, uint16_t port) { return address + ":" + std::to_string(port); };
    ASSERT_TRUE(one.child->waitForError("未授权的发送方: " + from("10.78.0.5", unlistedPort))) << one.child->err;
    ASSERT_TRUE(two.child->waitForError("签名指令的目的地址不符")) << two.child->err;
    for (Daemon* d : {&one, &two}) {
        d->child->kill(SIGTERM);
        d->child->wait();
    }

    std::string consoleStart = kStarted + received(from(kSender, unsignedPort), "stop") +
                               received(from(kSender, actedPort), stop) + kPowerOff;
    EXPECT_EQ(one.child->out.substr(0, consoleStart.size()), consoleStart);
    EXPECT_EQ(test::normalizeLog(one.child->err),
              "T 未签名的指令: " + from(kSender, unsignedPort) + "\n" +
              signedBy(from(kSender, actedPort), keygen.fingerprint(a), "a@test") +
              "T 重放的签名指令: " + from(kSender, replayPort) + ": \"" + line + "\"\n" +
              "T 重放的签名指令: " + from(kSender, crlfPort) + ": \"" + line + "\"\n" +
              "T 签名验证失败: " + from("10.78.0.4", wrongKeyPort) + ": key " + keygen.fingerprint(a) +
              " is not listed for this sender\n" +
              "T 未授权的发送方: " + from("10.78.0.5", unlistedPort) + "\n");
    EXPECT_EQ(argsOf(one.record), std::vector<std::string>{"-h"});

    EXPECT_EQ(two.child->out, kStarted + received(from(kSender, otherHostPort), stop));
    EXPECT_EQ(test::normalizeLog(two.child->err), "T 签名指令的目的地址不符: " + from(kSender, otherHostPort) +
                                                      ": signed for " + first.ipv4 + ", sent to " + second.ipv4 + "\n");
    EXPECT_TRUE(argsOf(two.record).empty());
}

// What an administrator sends with: udp-powerd-send, and the README's signing one-liner as it
// stands. Both are acted on.
TEST_F(Signed, TheSenderAndTheReadmeOneLiner)
{
    std::string tools = dir / "tools";
    std::filesystem::create_directories(tools);
    // PATH for the one-liner: the programs it runs and nothing else.
    for (std::string program : {"ssh-keygen", "nc", "date"}) {
        std::string found = "/usr/bin/" + program;
        if (!std::filesystem::exists(found))
            GTEST_SKIP() << "needs " << found;
        std::filesystem::create_symlink(found, tools + "/" + program);
    }
    std::string script = test::readmeOneLiner("10.78.0.11", a);
    ASSERT_FALSE(script.empty()) << "no sign-and-send block in README.md";
    Host host(11);
    Daemon daemon = startIn(host, std::string(kSender) + " " + publicKey(a) + "\n");
    int status = -1;
    sender->ns.run([&] {
        test::Child send({UDP_POWERD_SEND_BINARY, "-i", a, "reboot", host.ipv4}, {"PATH=" + tools});
        status = send.wait(30000);
    });
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(daemon.child->waitForOutput(kRestart)) << daemon.child->out << daemon.child->err;
    awaitRuns(daemon.record, 1);
    sender->ns.run([&] { status = test::Child({"/bin/bash", "-c", script}, {"PATH=" + tools}).wait(30000); });
    ASSERT_EQ(status, 0) << script;
    ASSERT_TRUE(daemon.child->waitForOutput(kPowerOff)) << daemon.child->out << daemon.child->err;
    awaitRuns(daemon.record, 2);
    daemon.child->kill(SIGTERM);
    daemon.child->wait();
    // The sender's port is its own choice: PORT stands for it before each ": key ".
    std::string log = test::normalizeLog(daemon.child->err);
    for (size_t at = 0; (at = log.find(": key ", at)) != std::string::npos;) {
        size_t port = log.rfind(':', at - 1) + 1;
        log.replace(port, at - port, "PORT");
        at = port + 4 + 6;
    }
    std::string entry = signedBy(std::string(kSender) + ":PORT", keygen.fingerprint(a), "a@test");
    EXPECT_EQ(log, entry + entry);
    EXPECT_EQ(argsOf(daemon.record), (std::vector<std::string>{"-r", "-h"}));
}

// No command is acted on by two runs: a run takes only commands dated more than 5 s after its
// start, and none more than 5 s ahead of its clock. Captured commands that the first run acted
// on (one dated ahead, one dated in the second of the restart) are refused by the next run,
// each with its own entry; a command dated later is acted on. The clock is set, not waited for.
TEST_F(Signed, NoCommandIsActedOnInTwoRuns)
{
    Host host(11);
    std::string list = std::string(kSender) + " " + publicKey(a) + "\n";
    const int64_t t0 = 1800000000;
    auto signedAt = [&](const std::string& word, int64_t time) {
        std::string line = word + " " + std::to_string(time) + " " + host.ipv4;
        return test::signedPayload(line, keygen.sign(a, line));
    };
    std::string ahead = signedAt("reboot", t0 + 15), now = signedAt("stop", t0 + 10);
    std::string later = signedAt("reboot", t0 + 16);

    clock.set(t0);
    Daemon first = startIn(host, list, false);
    clock.set(t0 + 10);
    uint16_t firstAhead = sendFrom(*sender, kSender, host.ipv4, ahead);
    uint16_t firstNow = sendFrom(*sender, kSender, host.ipv4, now);
    ASSERT_TRUE(first.child->waitForOutput(kPowerOff)) << first.child->out << first.child->err;
    awaitRuns(first.record, 2);
    first.child->kill(SIGTERM);
    first.child->wait();
    std::string from = std::string(kSender) + ":";
    EXPECT_EQ(test::normalizeLog(first.child->err),
              signedBy(from + std::to_string(firstAhead), keygen.fingerprint(a), "a@test") +
                  signedBy(from + std::to_string(firstNow), keygen.fingerprint(a), "a@test"));
    EXPECT_EQ(argsOf(first.record), (std::vector<std::string>{"-r", "-h"}));

    // Restarted in the same second as the command signed "now".
    Daemon second = startIn(host, list, false);
    uint16_t aheadPort = sendFrom(*sender, kSender, host.ipv4, ahead);
    uint16_t nowPort = sendFrom(*sender, kSender, host.ipv4, now);
    ASSERT_TRUE(second.child->waitForError("签名时间在本次启动后5秒内", 2)) << second.child->err;
    clock.set(t0 + 16);
    uint16_t laterPort = sendFrom(*sender, kSender, host.ipv4, later);
    ASSERT_TRUE(second.child->waitForOutput(kRestart)) << second.child->out << second.child->err;
    awaitRuns(second.record, 3);
    second.child->kill(SIGTERM);
    second.child->wait();
    std::string rule = " s after this run started; a run takes only commands signed more than 5 s after its start\n";
    EXPECT_EQ(test::normalizeLog(second.child->err),
              "T 签名时间在本次启动后5秒内: " + from + std::to_string(aheadPort) + ": signed 5" + rule +
                  "T 签名时间在本次启动后5秒内: " + from + std::to_string(nowPort) + ": signed 0" + rule +
                  signedBy(from + std::to_string(laterPort), keygen.fingerprint(a), "a@test"));
    EXPECT_EQ(argsOf(second.record), (std::vector<std::string>{"-r", "-h", "-r"}));  // the same host's record
}

// A plain line for an address adds nothing to a keyed line for it, before it as after it: an
// unsigned command from that address is refused, a signed one acted on.
TEST_F(Signed, APlainLineAddsNothingToAKeyedOne)
{
    Host first(11), second(12);
    std::string keyed = std::string(kSender) + " " + publicKey(a) + "\n", plain = std::string(kSender) + "\n";
    for (auto& [host, list] : {std::pair{&first, keyed + plain}, std::pair{&second, plain + keyed}}) {
        SCOPED_TRACE(list);
        Daemon daemon = startIn(*host, list);
        uint16_t port = sendFrom(*sender, kSender, host->ipv4, "stop");
        std::string entry = "未签名的指令: " + std::string(kSender) + ":" + std::to_string(port) + "\n";
        ASSERT_TRUE(daemon.child->waitForError(entry)) << daemon.child->err;
        uint16_t signedPort = sendFrom(*sender, kSender, host->ipv4, signedCommand("reboot", host->ipv4, a));
        ASSERT_TRUE(daemon.child->waitForOutput(kRestart)) << daemon.child->out << daemon.child->err;
        awaitRuns(daemon.record, 1);
        daemon.child->kill(SIGTERM);
        daemon.child->wait();
        std::string from = std::string(kSender) + ":" + std::to_string(signedPort);
        EXPECT_EQ(test::normalizeLog(daemon.child->err), "T " + entry + signedBy(from, keygen.fingerprint(a), "a@test"));
        EXPECT_EQ(argsOf(daemon.record), std::vector<std::string>{"-r"});
    }
}

// On a host without IPv6, where socket(AF_INET6) fails, the listener takes IPv4 alone and still
// learns each datagram's destination: signed commands to the host's address and to the
// segment's broadcast address are acted on, and so is a plain one.
TEST_F(Signed, AListenerWithoutIpv6)
{
    Host host(11);
    Daemon daemon = startIn(host, std::string(kSender) + " " + publicKey(a) + "\n10.78.0.4\n", true, {}, true);
    // Port 8822 (2276 in hexadecimal) is bound in the daemon's IPv4 table and not in its IPv6 one.
    std::string tables = "/proc/" + std::to_string(daemon.child->pid()) + "/net/";
    EXPECT_NE(test::readFile(tables + "udp").find(":2276 "), std::string::npos);
    EXPECT_EQ(test::readFile(tables + "udp6").find(":2276 "), std::string::npos);

    uint16_t stopPort = sendFrom(*sender, kSender, host.ipv4, signedCommand("stop", host.ipv4, a));
    ASSERT_TRUE(daemon.child->waitForOutput(kPowerOff)) << daemon.child->out << daemon.child->err;
    awaitRuns(daemon.record, 1);
    uint16_t rebootPort = sendFrom(*sender, kSender, "10.78.0.255", signedCommand("reboot", "10.78.0.255", a));
    ASSERT_TRUE(daemon.child->waitForOutput(kRestart)) << daemon.child->out << daemon.child->err;
    awaitRuns(daemon.record, 2);
    sendFrom(*stranger, "10.78.0.4", host.ipv4, "stop");
    ASSERT_TRUE(daemon.child->waitForOutput(kPowerOff, 2)) << daemon.child->out << daemon.child->err;
    awaitRuns(daemon.record, 3);
    daemon.child->kill(SIGTERM);
    daemon.child->wait();
    std::string from = std::string(kSender) + ":";
    EXPECT_EQ(test::normalizeLog(daemon.child->err),
              signedBy(from + std::to_string(stopPort), keygen.fingerprint(a), "a@test") +
                  signedBy(from + std::to_string(rebootPort), keygen.fingerprint(a), "a@test"));
    EXPECT_EQ(argsOf(daemon.record), (std::vector<std::string>{"-h", "-r", "-h"}));
}

// Every refusal of a signed command, end to end, with its own entry and reason. The daemon's
// clock is set for each datagram, and the next is sent once the entry of the last is written.
TEST_F(Signed, EachRefusalHasItsOwnEntry)
{
    Host host(11);
    const int64_t t0 = 1800000000;
    clock.set(t0);
    Daemon daemon = startIn(host, std::string(kSender) + " " + publicKey(a) + "\n", false);
    auto line = [&](const std::string& word, int64_t time, const std::string& destination = "10.78.0.11") {
        return word + " " + std::to_string(time) + " " + destination;
    };
    auto signedWith = [&](const std::string& key, const std::string& text) {
        return test::signedPayload(text, keygen.sign(key, text));
    };
    const std::string genuine = line("stop", t0 + 100);
    struct Case {
        int64_t now;          // on the daemon's clock
        std::string payload;
        std::string entry;    // empty: acted on, with the entry that names the key
        std::string reason;
    };
    const Case cases[] = {
        {t0 + 100, signedWith(a, line("stop", t0 + 69)), "签名时间超出允许范围",
         "signed 31 s behind this host's clock, more than 30 s"},
        {t0 + 100, signedWith(a, line("stop", t0 + 106)), "签名时间超出允许范围",
         "signed 6 s ahead of this host's clock, more than 5 s"},
        {t0 + 100, genuine + "\n" + keygen.sign(a, genuine).substr(0, 120), "签名指令格式错误", "no END line"},
        {t0 + 100, signedWith(a, line("stop", t0 + 100, "10.78.0.12")), "签名指令的目的地址不符",
         "signed for 10.78.0.12, sent to 10.78.0.11"},
        {t0 + 20, signedWith(a, line("stop", t0 - 1)), "签名早于本次启动", "signed 1 s before this run started"},
        {t0 + 20, signedWith(a, line("stop", t0 + 5)), "签名时间在本次启动后5秒内",
         "signed 5 s after this run started; a run takes only commands signed more than 5 s after its start"},
        {t0 + 100, signedWith(b, genuine), "签名验证失败", "key " + keygen.fingerprint(b) + " is not listed for this sender"},
        // Signed by that key for another host: the signature is judged first.
        {t0 + 100, signedWith(b, line("stop", t0 + 100, "10.78.0.12")), "签名验证失败",
         "key " + keygen.fingerprint(b) + " is not listed for this sender"},
        {t0 + 100, "stop", "未签名的指令", ""},
        {t0 + 100, signedWith(a, genuine), "", ""},
        {t0 + 100, signedWith(a, genuine), "重放的签名指令", "\"" + genuine + "\""},
    };
    std::string log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        clock.set(c.now);
        std::string from = std::string(kSender) + ":" + std::to_string(sendFrom(*sender, kSender, host.ipv4, c.payload));
        if (c.entry.empty()) {
            ASSERT_TRUE(daemon.child->waitForOutput(kPowerOff)) << daemon.child->err;
            awaitRuns(daemon.record, 1);
            log += signedBy(from, keygen.fingerprint(a), "a@test");
            continue;
        }
        std::string entry = c.entry + ": " + from + (c.reason.empty() ? "" : ": " + c.reason) + "\n";
        ASSERT_TRUE(daemon.child->waitForError(entry)) << daemon.child->err;
        log += "T " + entry;
    }
    daemon.child->kill(SIGTERM);
    daemon.child->wait();
    EXPECT_EQ(test::normalizeLog(daemon.child->err), log);
    EXPECT_EQ(argsOf(daemon.record), std::vector<std::string>{"-h"});
}

// One signed datagram to the segment's broadcast address, or to all nodes of the link, reaches
// every daemon on the bridge, and each one acts on it.
TEST_F(Signed, OneDatagramForTheWholeSegment)
{
    std::vector<std::unique_ptr<Host>> hosts;
    std::vector<Daemon> daemons;
    std::string list = std::string(kSender) + " " + publicKey(a) + "\n" + kSenderLinkLocal + " " + publicKey(a) + "\n";
    for (int n = 11; n <= 13; ++n) {
        hosts.push_back(std::make_unique<Host>(n));
        daemons.push_back(startIn(*hosts.back(), list));
    }
    uint16_t rebootPort =
        sendFrom(*sender, std::string(kSenderLinkLocal) + "%eth0", "ff02::1%eth0", signedCommand("reboot", "ff02::1", a));
    for (Daemon& d : daemons) {
        ASSERT_TRUE(d.child->waitForOutput(kRestart)) << d.child->out << d.child->err;
        awaitRuns(d.record, 1);
    }
    uint16_t stopPort = sendFrom(*sender, kSender, "10.78.0.255", signedCommand("stop", "10.78.0.255", a));
    for (Daemon& d : daemons) {
        ASSERT_TRUE(d.child->waitForOutput(kPowerOff)) << d.child->out << d.child->err;
        awaitRuns(d.record, 2);
        d.child->kill(SIGTERM);
        d.child->wait();
        EXPECT_EQ(test::normalizeLog(d.child->err),
                  signedBy("[fe80::2%eth0]:" + std::to_string(rebootPort), keygen.fingerprint(a), "a@test") +
                      signedBy(std::string(kSender) + ":" + std::to_string(stopPort), keygen.fingerprint(a), "a@test"));
        EXPECT_EQ(argsOf(d.record), (std::vector<std::string>{"-r", "-h"}));
    }
}

// "*" with a key: a signed command from an address that no line names is acted on, and an
// unsigned one from it is refused.
TEST_F(Signed, AnyAddressWithAKey)
{
    Host host(11);
    Daemon daemon = startIn(host, "* " + publicKey(b) + "\n");
    uint16_t unsignedPort = sendFrom(*stranger, "10.78.0.5", host.ipv4, "stop");
    ASSERT_TRUE(daemon.child->waitForError("未签名的指令")) << daemon.child->err;
    uint16_t signedPort = sendFrom(*stranger, "10.78.0.5", host.ipv4, signedCommand("stop", host.ipv4, b));
    ASSERT_TRUE(daemon.child->waitForOutput(kPowerOff)) << daemon.child->out << daemon.child->err;
    awaitRuns(daemon.record, 1);
    daemon.child->kill(SIGTERM);
    daemon.child->wait();
    EXPECT_EQ(test::normalizeLog(daemon.child->err),
              "T 未签名的指令: 10.78.0.5:" + std::to_string(unsignedPort) + "\n" +
                  signedBy("10.78.0.5:" + std::to_string(signedPort), keygen.fingerprint(b), "b@test"));
    EXPECT_EQ(argsOf(daemon.record), std::vector<std::string>{"-h"});
}

// A plain prefix permits every address in it and no other; a key whose valid-before has passed
// is refused with its own reason, and still makes its address take signed commands only.
TEST_F(Signed, APrefixAndAnExpiredKey)
{
    Host host(11);
    Daemon daemon = startIn(host, "10.78.0.4/31\n" + std::string(kSender) + " valid-before=\"20200101Z\" " +
                                      publicKey(a) + "\n");
    uint16_t outside = sendFrom(*sender, kSender, host.ipv4, "reboot");
    uint16_t expired = sendFrom(*sender, kSender, host.ipv4, signedCommand("stop", host.ipv4, a));
    uint16_t stranger5 = sendFrom(*stranger, "10.78.0.5", host.ipv4, "reboot");
    ASSERT_TRUE(daemon.child->waitForOutput(kRestart)) << daemon.child->out << daemon.child->err;
    awaitRuns(daemon.record, 1);
    daemon.child->kill(SIGTERM);
    daemon.child->wait();
    EXPECT_EQ(test::normalizeLog(daemon.child->err),
              "T 未签名的指令: " + std::string(kSender) + ":" + std::to_string(outside) + "\n" +
                  "T 签名验证失败: " + kSender + ":" + std::to_string(expired) + ": key " + keygen.fingerprint(a) +
                  " has expired\n");
    EXPECT_NE(daemon.child->out.find(received("10.78.0.5:" + std::to_string(stranger5), "reboot") + kRestart),
              std::string::npos);
    EXPECT_EQ(argsOf(daemon.record), std::vector<std::string>{"-r"});
}

// A FIDO2 security key: a stop signed without a touch is refused, unless the key's line waives
// the touch; a touched one is acted on. Each entry names the key that acted.
TEST_F(Signed, ASecurityKey)
{
    test::SoftwareSecurityKey sk;
    Host host(11);
    Daemon daemon = startIn(host, std::string(kSender) + " " + sk.publicLine("fido@console") + "\n" +
                                      "10.78.0.4 no-touch-required " + sk.publicLine("fido@desk") + "\n");
    test::writeFile(dir / "sk.pub", sk.publicLine("fido@console") + "\n");
    std::string fingerprint = keygen.fingerprint(dir / "sk");
    using Signing = test::SoftwareSecurityKey::Signing;
    uint16_t untouched = sendFrom(*sender, kSender, host.ipv4, skSignedCommand("stop", host.ipv4, sk, Signing{0x00}));
    ASSERT_TRUE(daemon.child->waitForError("签名验证失败")) << daemon.child->err;
    uint16_t touched = sendFrom(*sender, kSender, host.ipv4, skSignedCommand("reboot", host.ipv4, sk, Signing{0x01, 8}));
    ASSERT_TRUE(daemon.child->waitForOutput(kRestart)) << daemon.child->out << daemon.child->err;
    awaitRuns(daemon.record, 1);
    uint16_t waived = sendFrom(*stranger, "10.78.0.4", host.ipv4, skSignedCommand("stop", host.ipv4, sk, Signing{0x00, 9}));
    ASSERT_TRUE(daemon.child->waitForOutput(kPowerOff)) << daemon.child->out << daemon.child->err;
    awaitRuns(daemon.record, 2);
    daemon.child->kill(SIGTERM);
    daemon.child->wait();
    EXPECT_EQ(test::normalizeLog(daemon.child->err),
              "T 签名验证失败: " + std::string(kSender) + ":" + std::to_string(untouched) +
                  ": signed without a touch of the security key (no user presence)\n" +
                  signedBy(std::string(kSender) + ":" + std::to_string(touched), fingerprint, "fido@console") +
                  signedBy("10.78.0.4:" + std::to_string(waived), fingerprint, "fido@desk"));
    EXPECT_EQ(argsOf(daemon.record), (std::vector<std::string>{"-r", "-h"}));
}

// What udp-powerd-send tells of one host: the command acted on; the same command line again,
// refused as replayed; one dated 40 s ago, refused as outside the window. Each is printed as the
// host answered it, and the exit status tells them apart.
TEST_F(Signed, TheSenderPrintsTheHostsAnswer)
{
    Host host(11);
    Daemon daemon = startIn(host, std::string(kSender) + " " + publicKey(a) + "\n");
    size_t armor = 302;  // an Ed25519 signature's armor
    auto sent = [&](const std::string& line) {
        return "已发送 " + std::to_string(line.size() + 1 + armor) + " 字节到 10.78.0.11:8822: " + line + "\n";
    };

    test::Run acted = sendCommand({"-i", a, "stop", host.ipv4});
    std::string line = sentLine(acted.out);
    EXPECT_EQ(acted.status, 0) << acted.err;
    EXPECT_EQ(acted.out, sent(line) + "10.78.0.11:8822 已执行: " + line + "\n");
    EXPECT_EQ(acted.err, "");

    // The same line again, from a sender whose clock stands at the first one's time; then a
    // line dated 40 s ago.
    test::TempDir elsewhere;
    test::DaemonClock senderClock(elsewhere);
    std::vector<std::string> clockEnv = senderClock.env();
    senderClock.set(std::stoll(line.substr(5, line.rfind(' ') - 5)));
    test::Run replayed = sendCommand({"-i", a, "stop", host.ipv4}, clockEnv);
    EXPECT_EQ(replayed.status, 1) << replayed.err;
    EXPECT_EQ(replayed.out, sent(line) + "10.78.0.11:8822 拒绝执行: 重放的签名指令: \"" + line + "\"\n");

    senderClock.shift(-40);
    test::Run stale = sendCommand({"-i", a, "reboot", host.ipv4}, clockEnv);
    std::string staleLine = sentLine(stale.out);
    EXPECT_EQ(stale.status, 1) << stale.err;
    EXPECT_TRUE(stale.out.starts_with(sent(staleLine) + "10.78.0.11:8822 拒绝执行: 签名时间超出允许范围: signed 4"))
        << stale.out;
    EXPECT_TRUE(stale.out.ends_with(" s behind this host's clock, more than 30 s\n")) << stale.out;
    EXPECT_EQ(std::count(stale.out.begin(), stale.out.end(), '\n'), 2);

    daemon.child->kill(SIGTERM);
    daemon.child->wait();
    EXPECT_EQ(argsOf(daemon.record), std::vector<std::string>{"-h"});
}

// An action that fails, while its sender sends the same datagram again. The utility stops
// itself once it has started, and the test continues it only when the repeat waits in the
// daemon's socket: the host has answered at once that it is acting, then answers the first with
// the failure that its log shows, and the repeat with the same answer, logged as a repeat, not
// as a replay. Then a stop from udp-powerd-send, continued at once: the sender reports the
// failure, exit status 1.
TEST_F(Signed, AFailedActionIsAnswered)
{
    Host host(11);
    Daemon daemon = startIn(host, std::string(kSender) + " " + publicKey(a) + "\n", true,
                            {"FAKE_SHUTDOWN_EXIT=1", "FAKE_SHUTDOWN_SIGNAL=" + std::to_string(SIGSTOP)});
    std::unique_ptr<Inbox> inbox;
    sender->ns.run([&] { inbox = std::make_unique<Inbox>(kSender, 40001); });
    std::string command = signedCommand("reboot", host.ipv4, a);
    std::string line = command.substr(0, command.find('\n'));
    inbox->send(host.ipv4, command);
    Stopped utility = stoppedUtility(daemon.record, 1);
    ASSERT_TRUE(utility.stopped) << "the utility did not start and stop";
    inbox->send(host.ipv4, command);
    ASSERT_TRUE(queued(*daemon.child)) << "the repeat never reached the daemon's socket";
    utility.resume();
    std::vector<std::string> answers;
    for (std::optional<std::string> d; answers.size() < 3 && (d = inbox->next(10000));)
        answers.push_back(*d);
    std::string failed = "udp-powerd/1 failed\n" + line + "\nexit status 1\n";
    EXPECT_EQ(answers, (std::vector<std::string>{"udp-powerd/1 acting\n" + line + "\n", failed, failed}));

    test::Run run{-1, "", ""};
    std::thread send([&] { run = sendCommand({"-i", a, "stop", host.ipv4}); });
    stoppedUtility(daemon.record, 2).resume();
    send.join();
    std::string sentLine = Signed::sentLine(run.out);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.out, "已发送 " + std::to_string(sentLine.size() + 303) + " 字节到 10.78.0.11:8822: " + sentLine +
                           "\n10.78.0.11:8822 执行失败: " + sentLine + ": exit status 1\n");
    EXPECT_EQ(run.err, "");
    daemon.child->kill(SIGTERM);
    daemon.child->wait();

    std::string log = test::normalizeLog(daemon.child->err);
    std::string from = std::string(kSender) + ":40001";
    std::string first = signedBy(from, keygen.fingerprint(a), "a@test") + "T 重启失败: exit status 1\n" +
                        "T 重复的签名指令: " + from + ": \"" + line + "\"\n";
    ASSERT_TRUE(log.starts_with(first)) << log;
    // The sender's port is its own choice; each repeat of its own that came before its answer
    // has its entry.
    const std::string verified = "T 签名指令已验证: " + std::string(kSender) + ":";
    ASSERT_EQ(log.substr(first.size(), verified.size()), verified) << log;
    size_t port = first.size() + verified.size();
    std::string fromSender = std::string(kSender) + ":" + log.substr(port, log.find(':', port) - port);
    std::string second = signedBy(fromSender, keygen.fingerprint(a), "a@test") + "T 关机失败: exit status 1\n";
    ASSERT_EQ(log.substr(first.size(), second.size()), second) << log;
    std::string repeated = "T 重复的签名指令: " + fromSender + ": \"" + sentLine + "\"\n";
    for (size_t at = first.size() + second.size(); at < log.size(); at += repeated.size())
        ASSERT_EQ(log.substr(at, repeated.size()), repeated) << log;
    EXPECT_EQ(argsOf(daemon.record), (std::vector<std::string>{"-r", "-h"}));
}

// The service manager stops the service as soon as a power-off begins, while the utility still
// runs. A termination signal that comes then is held until the answer is out, and then ends the
// daemon by that signal, as it would have at once.
TEST_F(Signed, TerminatedWhileTheUtilityRunsTheSenderIsAnswered)
{
    Host host(11);
    Daemon daemon = startIn(host, std::string(kSender) + " " + publicKey(a) + "\n", true, {"FAKE_SHUTDOWN_SLEEP_MS=700"});
    test::Run run{-1, "", ""};
    std::thread send([&] { run = sendCommand({"-i", a, "stop", host.ipv4}); });
    awaitRuns(daemon.record, 1);  // the utility has started and sleeps
    daemon.child->kill(SIGTERM);
    int status = daemon.child->wait();
    send.join();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    std::string line = sentLine(run.out);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "已发送 " + std::to_string(line.size() + 303) + " 字节到 10.78.0.11:8822: " + line +
                           "\n10.78.0.11:8822 已执行: " + line + "\n");
    EXPECT_EQ(daemon.child->out.substr(daemon.child->out.size() - test::kPowerOff.size()), test::kPowerOff);
}

// A host that does not answer: the same datagram, byte for byte, four times within 4 s (0.5, 1
// and 2 s apart), then the status of no answer and its likely causes, with the key's fingerprint.
TEST_F(Signed, AHostThatDoesNotAnswer)
{
    Host host(13);
    std::unique_ptr<Inbox> silent;
    host.ns.run([&] { silent = std::make_unique<Inbox>(host.ipv4, 8822); });
    test::Run run = sendCommand({"-i", a, "-w", "4", "stop", host.ipv4});
    std::string line = sentLine(run.out);
    EXPECT_EQ(run.status, 3) << run.err;
    EXPECT_EQ(run.out, "已发送 " + std::to_string(line.size() + 303) + " 字节到 10.78.0.13:8822: " + line +
                           "\n10.78.0.13:8822 无应答: 已发送 4 次，等待 4 秒\n"
                           "可能的原因: 主机未为本机的地址列出签名密钥 " + keygen.fingerprint(a) +
                           "；主机列出了本机的地址但没有密钥 (签名指令不被当作指令，不应答)；主机启动后的前 5 秒；"
                           "防火墙拦截了 UDP 端口 8822 或其应答；主机已关机或不可达\n");
    std::vector<std::string> datagrams;
    for (std::optional<std::string> d; datagrams.size() < 10 && (d = silent->next(2500));)
        datagrams.push_back(*d);
    ASSERT_EQ(datagrams.size(), 4u);
    for (const std::string& datagram : datagrams)
        EXPECT_EQ(datagram, datagrams[0]) << "a resend that is not the same datagram";
    EXPECT_TRUE(datagrams[0].starts_with(line + "\n-----BEGIN SSH SIGNATURE-----\n"));
}

// One signed broadcast to three daemons: three answers and a summary; fewer hosts than --expect
// asks for is the status of no answer.
TEST_F(Signed, ABroadcastIsAnsweredByEveryHost)
{
    std::vector<std::unique_ptr<Host>> hosts;
    std::vector<Daemon> daemons;
    for (int n = 11; n <= 13; ++n) {
        hosts.push_back(std::make_unique<Host>(n));
        daemons.push_back(startIn(*hosts.back(), std::string(kSender) + " " + publicKey(a) + "\n"));
    }
    test::Run all = sendCommand({"-i", a, "-w", "1.5", "stop", "10.78.0.255"});
    std::string line = sentLine(all.out);
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_TRUE(all.out.starts_with("已发送 " + std::to_string(line.size() + 303) + " 字节到 10.78.0.255:8822: " + line + "\n"))
        << all.out;
    for (int n = 11; n <= 13; ++n)
        EXPECT_NE(all.out.find("\n10.78.0." + std::to_string(n) + ":8822 已执行: " + line + "\n"), std::string::npos)
            << all.out;
    EXPECT_TRUE(all.out.ends_with("\n10.78.0.255:8822: 3 台主机应答，3 台已执行，0 台执行失败，0 台拒绝执行\n")) << all.out;
    EXPECT_EQ(std::count(all.out.begin(), all.out.end(), '\n'), 5);

    test::Run fewer = sendCommand({"-i", a, "-w", "1.5", "--expect", "4", "reboot", "10.78.0.255"});
    EXPECT_EQ(fewer.status, 3);
    EXPECT_TRUE(fewer.out.ends_with("\n10.78.0.255:8822: 3 台主机应答，3 台已执行，0 台执行失败，0 台拒绝执行\n")) << fewer.out;
    EXPECT_EQ(fewer.err, "已执行的主机少于预期: 3 台，预期 4 台\n");
    for (Daemon& d : daemons) {
        d.child->kill(SIGTERM);
        d.child->wait();
        EXPECT_EQ(argsOf(d.record), (std::vector<std::string>{"-h", "-r"}));
    }
}

// Only a command whose signature verified gets an answer. A plain line acted on (sent with nc,
// and one long enough to hold an answer), an unsigned, a malformed and a badly signed command
// from a keyed sender (one of them for another host), and a signed one from a sender that is not
// listed: none of their senders receives a byte. A good command sent last is answered (acting,
// then acted), and answers come in order, so nothing is still on its way.
TEST_F(Signed, NothingElseIsAnswered)
{
    std::string nc = "/bin/nc";
    if (!std::filesystem::exists(nc))
        GTEST_SKIP() << "needs nc (netcat-openbsd)";
    Host host(11);
    Daemon daemon = startIn(host, std::string(kSender) + " " + publicKey(a) + "\n10.78.0.4\n");
    int ncStatus = -1;
    std::string ncOut;
    stranger->ns.run([&] {
        test::Child plain({"/bin/sh", "-c", "printf stop | " + nc + " -u -s 10.78.0.4 -w 2 10.78.0.11 8822"}, {});
        ncStatus = plain.wait(10000);
        ncOut = plain.out + plain.err;
    });
    EXPECT_EQ(ncStatus, 0);
    EXPECT_EQ(ncOut, "");

    std::unique_ptr<Inbox> keyed, unlisted, plain;
    sender->ns.run([&] { keyed = std::make_unique<Inbox>(kSender, 40001); });
    stranger->ns.run([&] {
        unlisted = std::make_unique<Inbox>("10.78.0.5", 40001);
        plain = std::make_unique<Inbox>("10.78.0.4", 40001);
    });
    std::string good = signedCommand("reboot", host.ipv4, a);
    std::string line = good.substr(0, good.find('\n'));
    keyed->send(host.ipv4, "stop");
    keyed->send(host.ipv4, line + "\n-----BEGIN SSH SIGNATURE-----\nAAAA\n-----END SSH SIGNATURE-----\n");
    keyed->send(host.ipv4, test::signedPayload(line, keygen.sign(b, line)));
    std::string elsewhere = commandLine("stop", "10.78.0.12");
    keyed->send(host.ipv4, test::signedPayload(elsewhere, keygen.sign(b, elsewhere)));
    plain->send(host.ipv4, "stop" + std::string(200, ' '));
    unlisted->send(host.ipv4, good);
    keyed->send(host.ipv4, good);
    EXPECT_EQ(keyed->next(10000), "udp-powerd/1 acting\n" + line + "\n");
    EXPECT_EQ(keyed->next(10000), "udp-powerd/1 acted\n" + line + "\n");
    EXPECT_FALSE(keyed->next(300).has_value());
    EXPECT_FALSE(unlisted->next(0).has_value());
    EXPECT_FALSE(plain->next(0).has_value());
    daemon.child->kill(SIGTERM);
    daemon.child->wait();
    std::string log = test::normalizeLog(daemon.child->err);
    for (std::string entry : {"T 未签名的指令: ", "T 签名指令格式错误: ", "T 签名验证失败: ", "T 未授权的发送方: "})
        EXPECT_NE(log.find(entry), std::string::npos) << log;
    EXPECT_EQ(argsOf(daemon.record), (std::vector<std::string>{"-h", "-h", "-r"}));
}

// A refusal's answer is no longer than the datagram that it answers, though its reason quotes
// the command line escaped: here a word of 80 DEL bytes, four bytes each once escaped. The
// command is acted on (an unknown word, a failure), then sent again from another port; the
// replay is refused, and its answer is cut to the replay's size.
TEST_F(Signed, ARefusalIsNoLongerThanItsRequest)
{
    Host host(11);
    Daemon daemon = startIn(host, std::string(kSender) + " " + publicKey(a) + "\n");
    std::unique_ptr<Inbox> first, again;
    sender->ns.run([&] {
        first = std::make_unique<Inbox>(kSender, 40001);
        again = std::make_unique<Inbox>(kSender, 40002);
    });
    std::string command = signedCommand(std::string(80, '\x7f'), host.ipv4, a);
    std::string line = command.substr(0, command.find('\n'));
    first->send(host.ipv4, command);
    ASSERT_TRUE(daemon.child->waitForError("签名指令已验证: " + std::string(kSender) + ":40001")) << daemon.child->err;
    again->send(host.ipv4, command);
    std::optional<std::string> refused = again->next(10000);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->size(), command.size());
    std::optional<answer::Answer> read = answer::parse(*refused);
    ASSERT_TRUE(read.has_value()) << *refused;
    EXPECT_EQ(read->refusal, answer::kReplayed);
    EXPECT_EQ(read->line, line);
    std::string escaped;
    for (int i = 0; i < 80; ++i)
        escaped += "\\x7f";
    std::string reason = "\"" + escaped + "\"...";  // the line's first 80 bytes
    EXPECT_FALSE(read->detail.empty());
    EXPECT_TRUE(reason.starts_with(read->detail)) << read->detail;
    daemon.child->kill(SIGTERM);
    daemon.child->wait();
    EXPECT_NE(daemon.child->err.find("重放的签名指令: " + std::string(kSender) + ":40002: " + reason + "\n"),
              std::string::npos)
        << daemon.child->err;
}

// A captured command replayed 1,000 times under the forged source of its sender, from another
// host on the link: the daemon refuses every one, but answers no more than its rate allows, and
// no answer is longer than the datagram it answers. The capture was sent from another port than
// the forged one, so these are replays, not its sender's repeats.
TEST_F(Signed, ForgedReplaysAreAnsweredWithinTheRateLimit)
{
    Host host(11);
    Daemon daemon = startIn(host, std::string(kSender) + " " + publicKey(a) + "\n");
    std::string mac;
    host.ns.run([&] { mac = test::macAddress("eth0"); });
    // The frames come from port 40000, so the answers to them go where the sender listens.
    std::unique_ptr<Inbox> victim, original;
    sender->ns.run([&] {
        victim = std::make_unique<Inbox>(kSender, 40000);
        original = std::make_unique<Inbox>(kSender, 40002);
    });
    std::string captured = signedCommand("stop", host.ipv4, a);
    original->send(host.ipv4, captured);
    ASSERT_TRUE(original->next(10000).has_value());

    constexpr int kReplays = 1000;
    auto begin = std::chrono::steady_clock::now();
    std::atomic<bool> forged{false};
    std::thread forger([&] {
        stranger->ns.run([&] { test::sendFrame("eth0", mac, kSender, host.ipv4, captured, kReplays); });
        forged = true;
    });
    // Meanwhile the daemon's console and log are read, so that it never waits to write them.
    // After the replays a fresh command, signed then, however long they took: its answer comes
    // after every answer to them.
    std::string last;
    bool lastSent = false;
    std::vector<std::string> answers;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((answers.empty() || answer::parse(answers.back())->outcome != answer::Outcome::kActed) &&
           std::chrono::steady_clock::now() < deadline) {
        daemon.child->waitUntil([] { return false; }, 20);
        for (std::optional<std::string> d; (d = victim->next(0));)
            answers.push_back(*d);
        if (forged && !lastSent) {
            last = signedCommand("reboot", host.ipv4, a);
            victim->send(host.ipv4, last);
            lastSent = true;
        }
    }
    forger.join();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers.back(), "udp-powerd/1 acted\n" + last.substr(0, last.find('\n')) + "\n");
    answers.pop_back();
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers.back(), "udp-powerd/1 acting\n" + last.substr(0, last.find('\n')) + "\n");
    answers.pop_back();
    for (const std::string& reply : answers) {
        EXPECT_LE(reply.size(), captured.size());
        std::optional<answer::Answer> read = answer::parse(reply);
        ASSERT_TRUE(read.has_value()) << reply;
        EXPECT_EQ(read->refusal, answer::kReplayed);
    }
    daemon.child->kill(SIGTERM);
    daemon.child->wait();
    size_t refused = 0;
    for (size_t at = 0; (at = daemon.child->err.find("重放的签名指令", at)) != std::string::npos; ++at)
        ++refused;
    // A second's worth at once, then 20 a second: over the whole run, not per second, so that
    // neither a slow machine nor a fast one decides the outcome.
    auto bound = static_cast<size_t>(20 + 20 * std::ceil(seconds));
    EXPECT_LE(answers.size(), bound) << refused << " replays refused in " << seconds << " s";
    EXPECT_GE(answers.size(), std::min<size_t>(refused, 20)) << refused << " replays refused";
    EXPECT_GE(refused, 100u) << "too few replays reached the daemon to tell";
}

}  // namespace

// Captured and fresh signed commands under sources that no host sends from: the broadcast
// addresses of the daemon's interfaces (one of them added while it runs) and the unspecified
// addresses. None is acted on or answered, each is logged as forged, and a bystander that
// listens on every address of the segment receives nothing. Multicast sources and the limited
// broadcast never reach the daemon: the kernel drops them as martians (tested here: no entry).
TEST_F(Signed, NoAnswerGoesToABroadcastSource)
{
    Host host(11);
    Daemon daemon = startIn(host, "* " + publicKey(a) + "\n");
    std::string mac;
    host.ns.run([&] { mac = test::macAddress("eth0"); });
    Host watcher(6);
    std::unique_ptr<Inbox> bystander, own;
    watcher.ns.run([&] { bystander = std::make_unique<Inbox>("::", 40000); });
    sender->ns.run([&] { own = std::make_unique<Inbox>(kSender, 40001); });
    auto lineOf = [](const std::string& payload) { return payload.substr(0, payload.find('\n')); };
    std::string captured = signedCommand("stop", host.ipv4, a);
    own->send(host.ipv4, captured);
    ASSERT_EQ(own->next(10000), "udp-powerd/1 acting\n" + lineOf(captured) + "\n");
    ASSERT_EQ(own->next(10000), "udp-powerd/1 acted\n" + lineOf(captured) + "\n");

    struct Frame {
        std::string source, destination, payload;
        std::string reason;  // empty: the kernel drops it
    };
    std::string segment = "source 10.78.0.255 is a broadcast address of this host";
    std::string v6Fresh = signedCommand("reboot", host.linkLocal, a);
    const std::vector<Frame> frames = {
        {"10.78.0.255", host.ipv4, captured, segment},
        {"10.78.0.255", host.ipv4, signedCommand("reboot", host.ipv4, a), segment},
        {"0.0.0.0", "255.255.255.255", signedCommand("reboot", "255.255.255.255", a),
         "source 0.0.0.0 is the unspecified address"},
        {"::", host.linkLocal, v6Fresh, "source :: is the unspecified address"},
        {"255.255.255.255", host.ipv4, captured, ""},
        {"224.0.0.1", host.ipv4, captured, ""},
        {"ff02::1", host.linkLocal, v6Fresh, ""},
    };
    std::string expected = signedBy(std::string(kSender) + ":40001", keygen.fingerprint(a), "a@test");
    auto forged = [](const std::string& source, const std::string& reason) {
        std::string from = source.find(':') == std::string::npos ? source : "[" + source + "]";
        return "T 伪造的发送方: " + from + ":40000: " + reason + "\n";
    };
    stranger->ns.run([&] {
        for (const Frame& frame : frames)
            test::sendFrame("eth0", mac, frame.source, frame.destination, frame.payload);
    });
    for (const Frame& frame : frames)
        if (!frame.reason.empty())
            expected += forged(frame.source, frame.reason);
    auto logged = [&] { return test::normalizeLog(daemon.child->err) == expected; };
    ASSERT_TRUE(daemon.child->waitUntil(logged)) << daemon.child->err;
    // An interface that comes while the daemon runs, and a captured command under its broadcast.
    ASSERT_TRUE(host.ns.shell("ip link add d0 type bridge && ip link set d0 up && ip addr add 10.99.0.1/24 brd + dev d0"));
    stranger->ns.run([&] { test::sendFrame("eth0", mac, "10.99.0.255", host.ipv4, captured); });
    expected += forged("10.99.0.255", "source 10.99.0.255 is a broadcast address of this host");
    ASSERT_TRUE(daemon.child->waitUntil(logged)) << daemon.child->err;

    // Answers go out in order: once the last command's is in, none to the forged ones is on its way.
    std::string last = signedCommand("shutdown", host.ipv4, a);  // a line that no frame had
    own->send(host.ipv4, last);
    EXPECT_EQ(own->next(10000), "udp-powerd/1 acting\n" + lineOf(last) + "\n");
    EXPECT_EQ(own->next(10000), "udp-powerd/1 acted\n" + lineOf(last) + "\n");
    EXPECT_FALSE(own->next(300).has_value());
    EXPECT_FALSE(bystander->next(0).has_value());
    daemon.child->kill(SIGTERM);
    daemon.child->wait();
    EXPECT_EQ(test::normalizeLog(daemon.child->err),
              expected + signedBy(std::string(kSender) + ":40001", keygen.fingerprint(a), "a@test"));
    EXPECT_EQ(argsOf(daemon.record), (std::vector<std::string>{"-h", "-h"}));
}

// An answer lost on its way: the sender sends the same datagram again and gets the same final
// answer, logged as a repeat at notice, not as a replay. The same bytes from another port of the
// sender, or from another address, are replays, refused at warning. A flood of repeats is
// answered within the rate limit of refusals, which the refusals above have drawn on too.
TEST_F(Signed, ALostAnswerIsAnsweredAgain)
{
    Host host(11);
    Daemon daemon = startIn(host, "10.78.0.0/24 " + publicKey(a) + "\n", true, {}, false, {.journalStream = 2});
    std::unique_ptr<Inbox> own, otherPort, otherHost;
    sender->ns.run([&] {
        own = std::make_unique<Inbox>(kSender, 40001);
        otherPort = std::make_unique<Inbox>(kSender, 40002);
    });
    stranger->ns.run([&] { otherHost = std::make_unique<Inbox>("10.78.0.5", 40001); });
    std::string captured = signedCommand("stop", host.ipv4, a);
    std::string line = captured.substr(0, captured.find('\n'));
    std::string acted = "udp-powerd/1 acted\n" + line + "\n";
    std::string replayed = "udp-powerd/1 refused replayed\n" + line + "\n\"" + line + "\"\n";
    own->send(host.ipv4, captured);
    EXPECT_EQ(own->next(10000), "udp-powerd/1 acting\n" + line + "\n");
    EXPECT_EQ(own->next(10000), acted);  // and lost, as far as the sender knows
    // The repeat gets the final answer only: the command is no longer being acted on.
    own->send(host.ipv4, captured);
    EXPECT_EQ(own->next(10000), acted);
    otherPort->send(host.ipv4, captured);
    EXPECT_EQ(otherPort->next(10000), replayed);
    otherHost->send(host.ipv4, captured);
    EXPECT_EQ(otherHost->next(10000), replayed);

    constexpr int kRepeats = 100;
    auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < kRepeats; ++i)
        own->send(host.ipv4, captured);
    std::string last = signedCommand("reboot", host.ipv4, a);
    otherPort->send(host.ipv4, last);
    EXPECT_EQ(otherPort->next(10000), "udp-powerd/1 acting\n" + last.substr(0, last.find('\n')) + "\n");
    EXPECT_EQ(otherPort->next(10000), "udp-powerd/1 acted\n" + last.substr(0, last.find('\n')) + "\n");
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    size_t answered = 0;
    for (std::optional<std::string> d; answered <= kRepeats && (d = own->next(0)); ++answered)
        EXPECT_EQ(*d, acted);
    EXPECT_GE(answered, 1u);
    EXPECT_LE(answered + 3, static_cast<size_t>(20 + 20 * std::ceil(seconds))) << seconds << " s";

    daemon.child->kill(SIGTERM);
    daemon.child->wait();
    std::string repeat = "<5>T 重复的签名指令: 10.78.0.2:40001: \"" + line + "\"\n";
    std::string expected = "<5>" + signedBy("10.78.0.2:40001", keygen.fingerprint(a), "a@test") + repeat +
                           "<4>T 重放的签名指令: 10.78.0.2:40002: \"" + line + "\"\n" +
                           "<4>T 重放的签名指令: 10.78.0.5:40001: \"" + line + "\"\n";
    for (int i = 0; i < kRepeats; ++i)
        expected += repeat;
    expected += "<5>" + signedBy("10.78.0.2:40002", keygen.fingerprint(a), "a@test");
    EXPECT_EQ(test::normalizeLog(daemon.child->err), expected);
    EXPECT_EQ(argsOf(daemon.record), (std::vector<std::string>{"-h", "-r"}));
}

// udp-powerd-send with the host's answers lost on their way back (a blackhole route to the
// sender, as a firewall would drop them) while the host acts. Once the way is open again, a
// repeat of the same datagram fetches the outcome from the daemon's record: the sender reports
// "acted" and exits 0, and the daemon logs no replay.
TEST_F(Signed, TheSenderFetchesALostAnswer)
{
    Host host(11);
    Daemon daemon = startIn(host, std::string(kSender) + " " + publicKey(a) + "\n");
    ASSERT_TRUE(host.ns.shell(std::string("ip route add blackhole ") + kSender + "/32"));
    test::Run run{-1, "", ""};
    std::thread send([&] { run = sendCommand({"-i", a, "stop", host.ipv4}); });
    // The repeat has come, so the first datagram was handled and its answer lost.
    bool repeated = daemon.child->waitForOutput("收到来自 " + std::string(kSender) + ":", 2, 20000);
    EXPECT_TRUE(host.ns.shell(std::string("ip route del blackhole ") + kSender + "/32"));
    send.join();
    ASSERT_TRUE(repeated) << daemon.child->out;
    std::string line = sentLine(run.out);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out, "已发送 " + std::to_string(line.size() + 303) + " 字节到 10.78.0.11:8822: " + line +
                           "\n10.78.0.11:8822 已执行: " + line + "\n");
    daemon.child->kill(SIGTERM);
    daemon.child->wait();
    EXPECT_EQ(daemon.child->err.find("重放的签名指令"), std::string::npos) << daemon.child->err;
    EXPECT_EQ(argsOf(daemon.record), std::vector<std::string>{"-h"});
}

// A word that is no command runs nothing, so it gets no acting: only its final answer, the
// failure. And a daemon that cannot read this host's broadcast addresses (a sandbox without
// netlink) answers nothing, lest an answer go to a whole segment, but acts all the same.
TEST_F(Signed, OnlyAnActionIsActing)
{
    Host host(11);
    Daemon daemon = startIn(host, std::string(kSender) + " " + publicKey(a) + "\n");
    std::unique_ptr<Inbox> own;
    sender->ns.run([&] { own = std::make_unique<Inbox>(kSender, 40001); });
    std::string hello = signedCommand("hello", host.ipv4, a);
    own->send(host.ipv4, hello);
    EXPECT_EQ(own->next(10000), "udp-powerd/1 failed\n" + hello.substr(0, hello.find('\n')) + "\nunknown command word\n");
    EXPECT_FALSE(own->next(300).has_value());
    daemon.child->kill(SIGTERM);
    daemon.child->wait();
    EXPECT_EQ(argsOf(daemon.record), std::vector<std::string>{});

    Host blind(12);
    Daemon sandboxed = startIn(blind, std::string(kSender) + " " + publicKey(a) + "\n", true,
                               {std::string("LD_PRELOAD=") + NO_NETLINK_SHIM});
    std::string stop = signedCommand("stop", blind.ipv4, a);
    own->send(blind.ipv4, stop);
    ASSERT_TRUE(sandboxed.child->waitForOutput(kPowerOff)) << sandboxed.child->err;
    awaitRuns(sandboxed.record, 1);
    EXPECT_FALSE(own->next(300).has_value());
    sandboxed.child->kill(SIGTERM);
    sandboxed.child->wait();
    EXPECT_EQ(test::normalizeLog(sandboxed.child->err),
              "T 无法读取本机的广播地址，不予应答: socket: address family not supported by protocol\n" +
                  signedBy(std::string(kSender) + ":40001", keygen.fingerprint(a), "a@test"));
    EXPECT_EQ(argsOf(sandboxed.record), std::vector<std::string>{"-h"});
}
