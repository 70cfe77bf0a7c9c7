// Listener mode end to end: the built daemon in a private network namespace, real datagrams
// over loopback (and a veth pair for a link-local sender), a fake shutdown on PATH.
#include <csignal>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "listener_fixture.h"
#include "support.h"

namespace {

using test::kPowerOff;
using test::kRestart;
using test::kStarted;
using test::received;

using Listener = test::ListenerTest;

TEST_F(Listener, PermittedStop)
{
    auto daemon = start(env());
    uint16_t port = test::sendDatagram("127.0.0.1", "127.0.0.1", "stop\n");
    ASSERT_TRUE(daemon->waitForOutput(kPowerOff));
    for (int i = 0; i < 500 && runs().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    daemon->kill(SIGTERM);
    daemon->wait();
    // An IPv4 sender on the dual-stack socket shows as a dotted quad; the line feed of the
    // payload leaves an empty line.
    EXPECT_EQ(daemon->out, kStarted + received("127.0.0.1:" + std::to_string(port), "stop\n") + kPowerOff);
    EXPECT_EQ(daemon->err, "");
    std::vector<test::FakeRun> fake = runs();
    ASSERT_EQ(fake.size(), 1u);
    EXPECT_EQ(fake[0].args, (std::vector<std::string>{"shutdown", "-h", "now"}));
    // The socket is not inherited.
    EXPECT_EQ(fake[0].fds, (std::vector<std::string>{"0 /dev/null", "1 /dev/null", "2 /dev/null"}));
}

TEST_F(Listener, EmptyArgumentVectorListens)
{
    auto daemon = start(env(), {.emptyArgv = true});
    test::sendDatagram("127.0.0.1", "127.0.0.1", "x");
    EXPECT_TRUE(daemon->waitForError("未知指令: x\n"));
}

TEST_F(Listener, DatagramsInTurn)
{
    struct Case {
        const char* from;
        std::string payload;
        std::string shown;  // the payload as the console line shows it
        std::string after;  // what follows on the console
        std::string log;
    };
    const Case cases[] = {
        {"127.0.0.1", "x", "x", "", "T 未知指令: x\n"},
        {"127.0.0.1", "", "", "", "T 未知指令: \n"},
        {"127.0.0.1", "reboot" + std::string(1994, ' '), "reboot" + std::string(1018, ' '), kRestart, ""},
        {"127.0.0.1", std::string(2000, 'x'), std::string(1024, 'x'), "", "T 未知指令: " + std::string(1024, 'x') + "\n"},
        {"::1", "Stop\r\n", "Stop\r\n", "", "T 未知指令: Stop\n"},
        {"127.0.0.1", std::string("\0\xff\n", 3), std::string("\0\xff\n", 3), "", "T 未知指令: " + std::string("\0\xff\n", 3)},
    };
    auto daemon = start(env());
    std::string out = kStarted, log;
    for (const Case& c : cases) {
        uint16_t port = test::sendDatagram(c.from, c.from, c.payload);
        std::string from = std::string(c.from).find(':') == std::string::npos
                               ? std::string(c.from) + ":" + std::to_string(port)
                               : "[" + std::string(c.from) + "]:" + std::to_string(port);
        out += received(from, c.shown) + c.after;
        log += c.log;
        EXPECT_TRUE(daemon->waitForOutput(out)) << c.shown;
        if (!c.log.empty()) {
            EXPECT_TRUE(daemon->waitForError(c.log.substr(2)));
        }
    }
    daemon->kill(SIGTERM);
    daemon->wait();
    EXPECT_EQ(daemon->out, out);
    EXPECT_EQ(test::normalizeLog(daemon->err), log);
    ASSERT_EQ(runs().size(), 1u);
    EXPECT_EQ(runs()[0].args, (std::vector<std::string>{"shutdown", "-r", "now"}));
}

TEST_F(Listener, RefusedSender)
{
    auto daemon = start(env());
    uint16_t refused = test::sendDatagram("127.0.0.2", "127.0.0.1", "stop");
    uint16_t permitted = test::sendDatagram("127.0.0.1", "127.0.0.1", "x");
    ASSERT_TRUE(daemon->waitForError("未知指令: x\n"));
    daemon->kill(SIGTERM);
    daemon->wait();
    EXPECT_EQ(daemon->out, kStarted + received("127.0.0.2:" + std::to_string(refused), "stop") +
                               received("127.0.0.1:" + std::to_string(permitted), "x"));
    EXPECT_EQ(test::normalizeLog(daemon->err),
              "T 未授权的发送方: 127.0.0.2:" + std::to_string(refused) + "\nT 未知指令: x\n");
    EXPECT_TRUE(runs().empty());
}

TEST_F(Listener, NoSendersFilePermitsNobody)
{
    if (std::filesystem::exists(UDP_POWERD_SENDERS_PATH))
        GTEST_SKIP() << UDP_POWERD_SENDERS_PATH << " exists here";
    std::vector<std::string> environment = {"PATH=" + bin, "FAKE_SHUTDOWN_RECORD=" + record};
    auto daemon = start(environment);
    uint16_t port = test::sendDatagram("127.0.0.1", "127.0.0.1", "stop");
    ASSERT_TRUE(daemon->waitForError("未授权的发送方"));
    daemon->kill(SIGTERM);
    daemon->wait();
    EXPECT_EQ(daemon->out, kStarted + received("127.0.0.1:" + std::to_string(port), "stop"));
    // A directory that is not there is watched for in the nearest one that is: no entry.
    EXPECT_EQ(test::normalizeLog(daemon->err), "T 未授权的发送方: 127.0.0.1:" + std::to_string(port) + "\n");
    EXPECT_TRUE(runs().empty());
}

TEST_F(Listener, QueuedWhileTheUtilityRuns)
{
    auto daemon = start(env({"FAKE_SHUTDOWN_SLEEP_MS=700"}));
    std::vector<uint16_t> ports;
    for (const char* payload : {"reboot", "a", "b", "c"})
        ports.push_back(test::sendDatagram("127.0.0.1", "127.0.0.1", payload));
    ASSERT_TRUE(daemon->waitForError("未知指令: c\n"));
    daemon->kill(SIGTERM);
    daemon->wait();
    auto from = [&](size_t i) { return "127.0.0.1:" + std::to_string(ports[i]); };
    EXPECT_EQ(daemon->out, kStarted + received(from(0), "reboot") + kRestart + received(from(1), "a") +
                               received(from(2), "b") + received(from(3), "c"));
    EXPECT_EQ(test::normalizeLog(daemon->err), "T 未知指令: a\nT 未知指令: b\nT 未知指令: c\n");
}

TEST_F(Listener, SecondListenerFindsThePortTaken)
{
    auto first = start(env());
    test::Run second = test::runDaemon({}, env());
    EXPECT_TRUE(WIFEXITED(second.status) && WEXITSTATUS(second.status) == 1) << second.status;
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(test::normalizeLog(second.err), "T 启动UDP服务失败: listen udp :8822: bind: address already in use\n");

    test::sendDatagram("127.0.0.1", "127.0.0.1", "still here");
    EXPECT_TRUE(first->waitForError("未知指令: still here\n"));
}

TEST_F(Listener, BadSendersFileIsFatal)
{
    test::writeFile(dir / "bad", "# ok\n127.0.0.1\n10.0.0.300\n");
    test::writeFile(dir / "shared", "127.0.0.1\n", 0666);
    // The neutral element as an Ed25519 key: well-formed, but no signature verifies under it.
    const std::string neutral = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAEAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    test::writeFile(dir / "neutral", "127.0.0.1 " + neutral + "\n");
    // A FIFO with no writer would hold an open for reading forever.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    const std::pair<std::string, std::string> cases[] = {
        {dir / "absent", "T 读取授权发送方失败: open " + (dir / "absent") + ": no such file or directory\n"},
        {dir.path(), "T 读取授权发送方失败: " + dir.path() + ": not a regular file\n"},
        {dir / "fifo", "T 读取授权发送方失败: " + (dir / "fifo") + ": not a regular file\n"},
        {dir / "shared", "T 读取授权发送方失败: " + (dir / "shared") + ": writable by group or others (mode 0666)\n"},
        {dir / "bad", "T 读取授权发送方失败: " + (dir / "bad") + ":3: invalid IP address \"10.0.0.300\"\n"},
        {dir / "neutral", "T 读取授权发送方失败: " + (dir / "neutral") + ":1: invalid key \"" + neutral +
                              "\": not a valid Ed25519 key (small order, off the curve, or outside the prime-order group)\n"},
    };
    for (const auto& [file, log] : cases) {
        test::Run result = test::runDaemon({}, {"PATH=" + bin, "UDP_POWERD_SENDERS_FILE=" + file});
        EXPECT_TRUE(WIFEXITED(result.status) && WEXITSTATUS(result.status) == 1) << file;
        EXPECT_EQ(result.out, "") << file;
        EXPECT_EQ(test::normalizeLog(result.err), log + test::checkHint(file));
    }
}

TEST_F(Listener, StartUpStateAndSignals)
{
    // Standard input and error closed at start land on the null device, not on the socket; an
    // inherited ignored hangup stays ignored; an ignored, blocked termination signal still ends it.
    auto daemon = start(env({"TZ=JST-9"}), {.ignored = {SIGHUP, SIGTERM}, .blocked = {SIGTERM}, .closed = {0, 2}});
    for (int fd : {0, 2})
        EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(daemon->pid()) + "/fd/" + std::to_string(fd)),
                  "/dev/null");
    daemon->kill(SIGHUP);
    test::sendDatagram("127.0.0.1", "127.0.0.1", "x");  // its entry resolves the time zone
    test::sendDatagram("127.0.0.1", "127.0.0.1", "stop");
    ASSERT_TRUE(daemon->waitForOutput(kPowerOff));
    for (int i = 0; i < 500 && runs().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    daemon->kill(SIGTERM);
    int status = daemon->wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    ASSERT_EQ(runs().size(), 1u);
    std::vector<std::string> fakeEnv = runs()[0].env;
    EXPECT_NE(std::find(fakeEnv.begin(), fakeEnv.end(), "TZ=JST-9"), fakeEnv.end());  // as received
    EXPECT_EQ(runs()[0].blocked, std::vector<int>{SIGTERM});
}

// A service manager's notification socket, bound by the test: a path, or an abstract name
// written with a leading "@".
class Manager {
public:
    explicit Manager(const std::string& name) : fd_(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
        int on = 1;
        EXPECT_EQ(setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);
        address_.sun_family = AF_UNIX;
        EXPECT_LE(name.size(), sizeof address_.sun_path);
        length_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.copy(address_.sun_path, sizeof address_.sun_path));
        if (name[0] == '@')
            address_.sun_path[0] = '\0';
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address_), length_), 0) << name;
        if (name[0] == '/')
            path_ = name;
    }
    ~Manager()
    {
        close(fd_);
        if (!path_.empty())
            unlink(path_.c_str());
    }

    // Fills its queue from a socket of the test's, so that the next sender finds it full.
    void fill() const
    {
        int sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int sent = 0;
        while (sent < 100000 && sendto(sender, "x", 1, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&address_), length_) == 1)
            ++sent;
        EXPECT_EQ(errno, EAGAIN) << sent << " sent";
        close(sender);
    }

    // The next datagram with its sender's pid, waiting at most `ms`; empty when none came.
    std::pair<std::string, pid_t> receive(int ms) const
    {
        pollfd readable{fd_, POLLIN, 0};
        if (poll(&readable, 1, ms) != 1)
            return {};
        char payload[4096];
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        iovec iov{payload, sizeof payload};
        msghdr message{};
        message.msg_iov = &iov;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        ssize_t n = recvmsg(fd_, &message, MSG_DONTWAIT);
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        if (n < 0 || header == nullptr)
            return {};
        ucred credentials{};
        std::memcpy(&credentials, CMSG_DATA(header), sizeof credentials);
        return {std::string(payload, static_cast<size_t>(n)), credentials.pid};
    }

private:
    int fd_;
    sockaddr_un address_{};
    socklen_t length_ = 0;
    std::string path_;
};

// Under a service manager that waits for readiness: one "READY=1" datagram (with the status), from the daemon's own
// pid, once port 8822 is bound; the console and the log are the same bytes as without it. A
// socket that cannot be reached, or whose queue is full, costs one entry, at once, and the
// listener serves all the same. An empty NOTIFY_SOCKET is the same as none.
TEST_F(Listener, ReadinessNotification)
{
    enum Receiver { kNone, kListening, kFull };
    struct Case {
        std::string name;      // NOTIFY_SOCKET
        Receiver receiver;     // a socket of the test's bound to it, and how
        std::string failure;   // the entry's description, or empty
    };
    const std::string path = dir / "notify";
    const std::string abstract = "@udp-powerd-test-" + std::to_string(getpid());
    // Names that fill sun_path (108 bytes): it needs no terminating NUL.
    const std::string longest = dir / std::string(108 - dir.path().size() - 1, 'n');
    const std::string longestAbstract = abstract + std::string(108 - abstract.size(), 'a');
    const std::string tooLong = "@" + std::string(299, 'x');
    const Case cases[] = {
        {path, kListening, ""},
        {abstract, kListening, ""},
        {longest, kListening, ""},
        {longestAbstract, kListening, ""},
        {"", kNone, ""},
        {path, kFull, "notify " + path + ": sendto: resource temporarily unavailable"},
        {abstract, kFull, "notify " + abstract + ": sendto: resource temporarily unavailable"},
        {dir / "absent", kNone, "notify " + (dir / "absent") + ": sendto: no such file or directory"},
        {"vsock:2:999", kNone, "notify vsock:2:999: address family not supported by protocol"},
        {longest + "n", kNone, "notify " + longest + "n: file name too long"},
        {tooLong, kNone, "notify " + tooLong + ": file name too long"},
    };
    ASSERT_EQ(longest.size(), 108u);
    ASSERT_EQ(longestAbstract.size(), 108u);
    for (const Case& c : cases) {
        std::unique_ptr<Manager> manager;
        if (c.receiver != kNone)
            manager = std::make_unique<Manager>(c.name);
        if (c.receiver == kFull)
            manager->fill();
        auto daemon = start(env({"NOTIFY_SOCKET=" + c.name}));
        if (c.receiver == kListening) {
            auto [payload, pid] = manager->receive(10000);
            EXPECT_TRUE(payload.starts_with("READY=1\nSTATUS=授权发送方: " + senders + ": 2 个条目, 0 个密钥, 读取于 "))
                << payload;
            EXPECT_EQ(pid, daemon->pid()) << c.name;
            // Ready means bound: the port is taken.
            int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in port{};
            port.sin_family = AF_INET;
            port.sin_port = htons(8822);
            EXPECT_NE(bind(probe, reinterpret_cast<sockaddr*>(&port), sizeof port), 0);
            close(probe);
        }
        std::string log = c.failure.empty() ? "" : "T 通知服务管理器失败: " + c.failure + "\n";
        uint16_t from = test::sendDatagram("127.0.0.1", "127.0.0.1", "x");
        ASSERT_TRUE(daemon->waitForError("未知指令: x\n")) << c.name << "\n" << daemon->err;
        daemon->kill(SIGTERM);
        daemon->wait();
        if (c.receiver == kListening) {
            EXPECT_EQ(manager->receive(0).first, "") << "only one datagram: " << c.name;
        }
        EXPECT_EQ(daemon->out, kStarted + received("127.0.0.1:" + std::to_string(from), "x")) << c.name;
        EXPECT_EQ(test::normalizeLog(daemon->err), log + "T 未知指令: x\n") << c.name;
    }
}

// A listener that cannot bind reports nothing: a manager must not take a start that failed for
// a ready one.
TEST_F(Listener, NoReadinessWithoutTheBind)
{
    auto first = start(env());
    Manager manager(dir / "notify");
    test::Run second = test::runDaemon({}, env({"NOTIFY_SOCKET=" + (dir / "notify")}));
    EXPECT_TRUE(WIFEXITED(second.status) && WEXITSTATUS(second.status) == 1) << second.status;
    EXPECT_EQ(test::normalizeLog(second.err), "T 启动UDP服务失败: listen udp :8822: bind: address already in use\n");
    EXPECT_EQ(manager.receive(0).first, "");  // the daemon has exited: anything sent is queued
}

// What systemctl status shows (STATUS=): the list in force, with readiness; again after a good
// reload; after a bad one, that the earlier list stays, with the file's line; and in force again.
TEST_F(Listener, StatusShowsTheListInForce)
{
    test::DaemonClock clock(dir);
    clock.set(1798000000);
    Manager manager(dir / "notify");
    std::vector<std::string> environment = env({"NOTIFY_SOCKET=" + (dir / "notify"), "TZ=UTC"});
    for (const std::string& entry : clock.env())
        environment.push_back(entry);
    test::SoftwareSecurityKey sk;
    test::writeFile(senders, "127.0.0.1\n::1\n192.0.2.0/24," + std::string("2001:db8::/32 ") + sk.publicLine("fido@desk") + "\n");
    auto replace = [&](const std::string& content, int64_t at) {
        clock.set(at);
        test::writeFile(dir / "senders.new", content);
        ASSERT_EQ(std::rename((dir / "senders.new").c_str(), senders.c_str()), 0);
    };
    auto daemon = start(environment);
    EXPECT_EQ(manager.receive(10000).first,
              "READY=1\nSTATUS=授权发送方: " + senders + ": 4 个条目, 1 个密钥, 读取于 2026/12/23 04:26:40");

    replace("127.0.0.1\n", 1798000100);
    ASSERT_TRUE(daemon->waitForError("已重新读取授权发送方: " + senders + "\n"));
    const std::string inForce = senders + ": 1 个条目, 0 个密钥, 读取于 2026/12/23 04:28:20";
    EXPECT_EQ(manager.receive(10000).first, "STATUS=授权发送方: " + inForce);

    replace("127.0.0.1\n::1\n10.0.0.300\n", 1798000200);
    ASSERT_TRUE(daemon->waitForError("重新读取授权发送方失败"));
    EXPECT_EQ(manager.receive(10000).first, "STATUS=之前的列表继续有效 (" + inForce + ")，重新读取失败: " + senders +
                                                ":3: invalid IP address \"10.0.0.300\"");

    replace("::1\n", 1798000300);
    ASSERT_TRUE(daemon->waitForError("已重新读取授权发送方: " + senders + "\n", 2));
    EXPECT_EQ(manager.receive(10000).first, "STATUS=授权发送方: " + senders + ": 1 个条目, 0 个密钥, 读取于 2026/12/23 04:31:40");
    daemon->kill(SIGTERM);
    daemon->wait();
    EXPECT_EQ(manager.receive(0).first, "");
}

// A UDP socket of the test's bound to `port` on the unspecified address of `family` (IPv6: dual
// stack), as systemd binds ListenDatagram=8822.
int boundSocket(int family, uint16_t port, int type = SOCK_DGRAM)
{
    int fd = socket(family, type | SOCK_CLOEXEC, 0);
    int on = 1;
    EXPECT_EQ(setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);  // as systemd sets it
    EXPECT_EQ(setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on), 0);  // as Broadcast=yes does
    sockaddr_storage address{};
    socklen_t length;
    if (family == AF_INET6) {
        int off = 0;
        EXPECT_EQ(setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off), 0);
        auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(port);
        length = sizeof in6;
    } else {
        auto& in = reinterpret_cast<sockaddr_in&>(address);
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        length = sizeof in;
    }
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0) << family << " " << port;
    return fd;
}

// Whether a user other than root binds UDP port 8822 beside the sockets already there, with
// SO_REUSEADDR as any user may set it: that socket would take the port's unicast datagrams.
// Nothing where no other user can be had (a user namespace that maps this user alone).
std::optional<bool> anotherUserShares(int family)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        int fd = socket(family, SOCK_DGRAM, 0);
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_storage address{};
        address.ss_family = static_cast<sa_family_t>(family);
        reinterpret_cast<sockaddr_in&>(address).sin_port = htons(8822);  // the same place in sockaddr_in6
        socklen_t length = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        _exit(bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2)
        return std::nullopt;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Socket activation: the port held by the service manager (udp-powerd.socket), the socket passed
// as descriptor 3. The daemon serves on it as on its own, with the same console lines and
// entries, and reads what was queued before it started; its own bind would fail, since the
// test holds the port. The utility does not inherit it. The address reuse that systemd sets is
// cleared: no other user can share the port once the daemon has taken it, even when a bad
// senders file then stops the start. So is a unit's SO_BROADCAST: no answer goes to a broadcast.
TEST_F(Listener, TakesThePassedSocket)
{
    for (int family : {AF_INET6, AF_INET}) {
        int held = boundSocket(family, 8822);
        EXPECT_NE(anotherUserShares(AF_INET), false) << "the test's premise: systemd's socket can be shared";
        uint16_t early = test::sendDatagram("127.0.0.1", "127.0.0.1", "queued");
        uint16_t stop = test::sendDatagram("127.0.0.1", "127.0.0.1", "stop");
        auto daemon = start(env(), {.listenFd = held});
        EXPECT_NE(anotherUserShares(AF_INET), true);
        EXPECT_NE(anotherUserShares(AF_INET6), true);
        int broadcast = -1;
        socklen_t size = sizeof broadcast;
        EXPECT_EQ(getsockopt(held, SOL_SOCKET, SO_BROADCAST, &broadcast, &size), 0);
        EXPECT_EQ(broadcast, 0) << family;
        close(held);
        ASSERT_TRUE(daemon->waitForOutput(test::kPowerOff)) << daemon->out << daemon->err;
        std::string log = "T 未知指令: queued\n";
        std::string console = test::kStarted + received("127.0.0.1:" + std::to_string(early), "queued") +
                              received("127.0.0.1:" + std::to_string(stop), "stop") + test::kPowerOff;
        // Between datagrams the wait watches the senders file too: the socket is polled, never
        // blocked on.
        test::writeFile(dir / "senders.new", "127.0.0.1\n::1\n");
        ASSERT_EQ(std::rename((dir / "senders.new").c_str(), senders.c_str()), 0);
        ASSERT_TRUE(daemon->waitForError("已重新读取授权发送方: " + senders + "\n")) << daemon->err;
        log += "T 已重新读取授权发送方: " + senders + "\n";
        uint16_t late = test::sendDatagram("127.0.0.1", "127.0.0.1", "late");
        console += received("127.0.0.1:" + std::to_string(late), "late");
        log += "T 未知指令: late\n";
        if (family == AF_INET6) {
            uint16_t six = test::sendDatagram("::1", "::1", "six");
            ASSERT_TRUE(daemon->waitForError("未知指令: six\n")) << daemon->err;
            console += received("[::1]:" + std::to_string(six), "six");
            log += "T 未知指令: six\n";
        } else {
            ASSERT_TRUE(daemon->waitForError("未知指令: late\n")) << daemon->err;
        }
        daemon->kill(SIGTERM);
        daemon->wait();
        EXPECT_EQ(daemon->out, console) << family;
        EXPECT_EQ(test::normalizeLog(daemon->err), log) << family;
        std::vector<test::FakeRun> fake = runs();
        ASSERT_EQ(fake.size(), 1u);
        EXPECT_EQ(fake[0].args, (std::vector<std::string>{"shutdown", "-h", "now"}));
        EXPECT_EQ(fake[0].fds, (std::vector<std::string>{"0 /dev/null", "1 /dev/null", "2 /dev/null"}));
        unlink(record.c_str());
    }

    test::writeFile(dir / "bad", "10.0.0.300\n");
    int held = boundSocket(AF_INET6, 8822);
    test::Run run = test::runDaemon({}, {"PATH=" + bin, "UDP_POWERD_SENDERS_FILE=" + (dir / "bad")}, {.listenFd = held});
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << run.status;
    EXPECT_NE(anotherUserShares(AF_INET), true);
    close(held);
}

// A passed descriptor that is not a UDP socket on port 8822, or a count other than one, is a
// fatal start; a socket passed to another process (LISTEN_PID not this one) is passed over.
TEST_F(Listener, RefusesAnotherPassedDescriptor)
{
    int pipeEnds[2];
    ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
    int unixSocket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const std::string inherited = "T 启动UDP服务失败: listen udp :8822: inherited socket: ";
    struct Case {
        std::string what;
        std::function<int()> make;  // the descriptor passed, made when its case runs
        std::string count;
        std::string log;
    };
    const Case cases[] = {
        {"TCP", [] { return boundSocket(AF_INET6, 8822, SOCK_STREAM); }, "1", inherited + "descriptor 3: not a UDP socket\n"},
        {"another port", [] { return boundSocket(AF_INET6, 9000); }, "1",
         inherited + "descriptor 3: bound to port 9000, not 8822\n"},
        {"IPv4, another port", [] { return boundSocket(AF_INET, 53); }, "1",
         inherited + "descriptor 3: bound to port 53, not 8822\n"},
        {"a pipe", [&] { return pipeEnds[0]; }, "1", inherited + "descriptor 3: socket operation on non-socket\n"},
        {"a unix socket", [&] { return unixSocket; }, "1", inherited + "descriptor 3: not a UDP socket\n"},
        {"two", [] { return boundSocket(AF_INET6, 8822); }, "2", inherited + "2 passed, one expected\n"},
        {"not a count", [] { return boundSocket(AF_INET6, 8822); }, "one", inherited + "LISTEN_FDS=\"one\" is not a number\n"},
    };
    for (const Case& c : cases) {
        int fd = c.make();
        test::Run run = test::runDaemon({}, env(), {.listenFd = fd, .listenFds = c.count});
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << c.what << " " << run.status;
        EXPECT_EQ(run.out, "") << c.what;
        EXPECT_EQ(test::normalizeLog(run.err), c.log) << c.what;
        close(fd);
    }
    close(pipeEnds[1]);

    // Meant for the parent: the daemon opens its own socket on 8822.
    int other = boundSocket(AF_INET6, 9000);
    auto daemon = start(env(), {.listenFd = other, .listenPidOther = true});
    close(other);
    uint16_t from = test::sendDatagram("127.0.0.1", "127.0.0.1", "x");
    ASSERT_TRUE(daemon->waitForError("未知指令: x\n")) << daemon->err;
    daemon->kill(SIGTERM);
    daemon->wait();
    EXPECT_EQ(daemon->out, test::kStarted + received("127.0.0.1:" + std::to_string(from), "x"));
    EXPECT_EQ(test::normalizeLog(daemon->err), "T 未知指令: x\n");
}

// TZ naming a FIFO that nobody writes: the entry for a refused sender does not wait for a
// writer, and a permitted stop after it is acted on.
TEST_F(Listener, TimeZoneThatWouldBlock)
{
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    auto daemon = start(env({"TZ=" + (dir / "fifo")}));
    uint16_t refused = test::sendDatagram("127.0.0.2", "127.0.0.1", "stop");
    uint16_t permitted = test::sendDatagram("127.0.0.1", "127.0.0.1", "stop");
    ASSERT_TRUE(daemon->waitForOutput(kPowerOff)) << daemon->out;
    for (int i = 0; i < 500 && runs().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    daemon->kill(SIGTERM);
    daemon->wait();
    EXPECT_EQ(daemon->out, kStarted + received("127.0.0.2:" + std::to_string(refused), "stop") +
                               received("127.0.0.1:" + std::to_string(permitted), "stop") + kPowerOff);
    EXPECT_EQ(test::normalizeLog(daemon->err), "T 未授权的发送方: 127.0.0.2:" + std::to_string(refused) + "\n");
    EXPECT_EQ(runs().size(), 1u);
}

// A host on the link writes frames of its own. Loopback sources do not get through the kernel.
// IPv6 packets whose source is the IPv4-mapped form of a permitted IPv4 sender, to this host's
// link-local address or to all nodes, are refused as forged. IPv4-compatible, NAT64 and
// unspecified sources are IPv6 addresses that no IPv4 entry matches. The permitted sender's real
// IPv4 datagram is acted on.
TEST_F(Listener, ForgedSources)
{
    if (!test::shell("command -v ip >/dev/null"))
        GTEST_SKIP() << "needs ip(8) from iproute2";
    test::Namespace peer;
    ASSERT_TRUE(test::shell("ip link add vethH type veth peer name vethP netns " + peer.path() +
                            " && ip link set vethH up && ip addr add fe80::1/64 dev vethH nodad"
                            " && ip addr add 10.77.0.1/24 dev vethH"));
    ASSERT_TRUE(peer.shell("ip link set vethP up && ip addr add fe80::2/64 dev vethP nodad"
                           " && ip addr add 10.77.0.2/24 dev vethP"));
    test::writeFile(senders, "127.0.0.1\n10.77.0.2\n");
    auto daemon = start(env());

    const std::string host = test::macAddress("vethH"), allNodes = "33:33:00:00:00:01";
    const std::string forged = "伪造的发送方: ";
    struct Frame {
        const char* source;
        const char* destination;
        std::string mac;
        const char* payload;
        std::string shown;  // the sender as the console shows it
        std::string entry;
    };
    const Frame frames[] = {
        {"::ffff:127.0.0.1", "fe80::1", host, "stop", "127.0.0.1:40000",
         forged + "127.0.0.1:40000: IPv4-mapped source in an IPv6 packet to fe80::1"},
        {"::ffff:10.77.0.2", "ff02::1", allNodes, "reboot", "10.77.0.2:40000",
         forged + "10.77.0.2:40000: IPv4-mapped source in an IPv6 packet to ff02::1"},
        {"::10.77.0.2", "fe80::1", host, "stop", "[::a4d:2]:40000", "未授权的发送方: [::a4d:2]:40000"},
        {"64:ff9b::10.77.0.2", "ff02::1", allNodes, "stop", "[64:ff9b::a4d:2]:40000",
         "未授权的发送方: [64:ff9b::a4d:2]:40000"},
        {"::", "fe80::1", host, "stop", "[::]:40000", "未授权的发送方: [::]:40000"},
    };
    std::string out = kStarted, log;
    peer.run([&] {
        // Dropped as martians: never shown, whatever comes after them.
        test::sendFrame("vethP", host, "127.0.0.1", "10.77.0.1", "stop");
        test::sendFrame("vethP", "ff:ff:ff:ff:ff:ff", "127.0.0.1", "10.77.0.255", "stop");
        test::sendFrame("vethP", host, "::1", "fe80::1", "stop");
        for (const Frame& f : frames) {
            test::sendFrame("vethP", f.mac, f.source, f.destination, f.payload);
            out += received(f.shown, f.payload);
            log += "T " + f.entry + "\n";
            // One at a time, so that the console shows them in this order.
            EXPECT_TRUE(daemon->waitForOutput(out)) << f.source;
        }
    });
    ASSERT_TRUE(daemon->waitForError(frames[4].entry)) << daemon->err;
    uint16_t port = 0;
    peer.run([&] { port = test::sendDatagram("10.77.0.2", "10.77.0.1", "stop"); });
    ASSERT_TRUE(daemon->waitForOutput(kPowerOff)) << daemon->out;
    for (int i = 0; i < 500 && runs().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    daemon->kill(SIGTERM);
    daemon->wait();
    EXPECT_EQ(daemon->out, out + received("10.77.0.2:" + std::to_string(port), "stop") + kPowerOff);
    EXPECT_EQ(test::normalizeLog(daemon->err), log);
    ASSERT_EQ(runs().size(), 1u);
    EXPECT_EQ(runs()[0].args, (std::vector<std::string>{"shutdown", "-h", "now"}));
}

// The utility is looked up anew for every command: a stop that finds none, then the fake put on
// PATH, and the next stop runs it exactly once.
TEST_F(Listener, UtilityLookedUpForEachCommand)
{
    std::string later = dir / "later";
    std::filesystem::create_directories(later);
    auto daemon = start({"PATH=" + later, "FAKE_SHUTDOWN_RECORD=" + record, "UDP_POWERD_SENDERS_FILE=" + senders});
    const std::string notFound = "关机失败: exec: \"shutdown\": executable file not found in $PATH\n";
    test::sendDatagram("127.0.0.1", "127.0.0.1", "stop");
    ASSERT_TRUE(daemon->waitForError(notFound));
    std::filesystem::copy_file(FAKE_SHUTDOWN, later + "/shutdown");
    test::sendDatagram("127.0.0.1", "127.0.0.1", "stop");
    ASSERT_TRUE(daemon->waitForOutput(kPowerOff, 2));
    for (int i = 0; i < 500 && runs().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    test::sendDatagram("127.0.0.1", "127.0.0.1", "x");  // the second stop has ended by then
    ASSERT_TRUE(daemon->waitForError("未知指令: x\n"));
    daemon->kill(SIGTERM);
    daemon->wait();
    EXPECT_EQ(test::normalizeLog(daemon->err), "T " + notFound + "T 未知指令: x\n");
    EXPECT_EQ(runs().size(), 1u);
}

// Where IPv6 sockets are IPv6-only by default (net.ipv6.bindv6only=1, set in this test's own
// network namespace), the listener clears the option itself, so IPv4 senders are still heard.
TEST_F(Listener, DualStackWhereIPv6OnlyIsTheDefault)
{
    const std::string knob = "/proc/sys/net/ipv6/bindv6only";
    if (!std::filesystem::exists(knob))
        GTEST_SKIP() << "no IPv6 here";
    test::writeFile(knob, "1\n");
    struct Restore {
        std::string knob;
        ~Restore() { test::writeFile(knob, "0\n"); }
    } restore{knob};
    ASSERT_EQ(test::readFile(knob), "1\n");
    auto daemon = start(env());
    uint16_t v4 = test::sendDatagram("127.0.0.1", "127.0.0.1", "four");
    ASSERT_TRUE(daemon->waitForError("未知指令: four\n"));
    uint16_t v6 = test::sendDatagram("::1", "::1", "six");
    ASSERT_TRUE(daemon->waitForError("未知指令: six\n"));
    daemon->kill(SIGTERM);
    daemon->wait();
    EXPECT_EQ(daemon->out, kStarted + received("127.0.0.1:" + std::to_string(v4), "four") +
                               received("[::1]:" + std::to_string(v6), "six"));
}

// A link-local sender in a second namespace, across a veth pair: its zone is the interface name.
TEST_F(Listener, LinkLocalSenderWithZone)
{
    if (!test::shell("command -v ip >/dev/null"))
        GTEST_SKIP() << "needs ip(8) from iproute2";
    test::writeFile(senders, "fe80::2\n");
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t peer = fork();
    ASSERT_GE(peer, 0);
    if (peer == 0) {
        char byte = 0;
        bool ok = unshare(CLONE_NEWNET) == 0 && write(ready[1], &byte, 1) == 1 && read(go[0], &byte, 1) == 1 &&
                  test::shell("ip link set lo up && ip link set vethB up && ip addr add fe80::2/64 dev vethB nodad");
        try {
            // Neighbour discovery holds the first datagram back for a moment; one more follows.
            for (int i = 0; ok && i < 2; ++i) {
                test::sendDatagram("fe80::2%vethB", "fe80::1%vethB", "zone");
                usleep(200000);
            }
        } catch (...) {
            ok = false;
        }
        _exit(ok ? 0 : 1);
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    bool linked = test::shell("ip link add vethA type veth peer name vethB netns " + std::to_string(peer) +
                              " && ip link set vethA up && ip addr add fe80::1/64 dev vethA nodad");
    auto daemon = start(env());
    ASSERT_EQ(write(go[1], &byte, 1), 1);
    int status = 0;
    waitpid(peer, &status, 0);
    ASSERT_TRUE(linked);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(daemon->waitForError("未知指令: zone\n"));
    EXPECT_NE(daemon->out.find("收到来自 [fe80::2%vethA]:"), std::string::npos) << daemon->out;
    EXPECT_EQ(daemon->err.find("未授权"), std::string::npos);  // the zone does not matter
    test::shell("ip link del vethA");
}

}  // namespace
