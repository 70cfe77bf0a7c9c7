// Test support: temporary directories, the built daemon run as a child, the fake utility's record.
#include "support.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <fstream>
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip6.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
#include <sodium.h>
#include <sstream>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace test {

namespace {

using Clock = std::chrono::steady_clock;

// Poll treats a negative timeout as endless, so a deadline already passed gives 0. Fractions are
// cut off: 0.9 ms left also gives 0, which the waiting loops take as time up.
int remainingMs(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Counts matches that do not overlap, since each search goes on behind the previous match: "aa" is
// found twice in "aaaa". `needle` must not be empty, as its length is what moves the search
// forward.
size_t occurrences(const std::string& text, const std::string& needle)
{
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

// Checks the shape only: a 'd' stands for one digit, and the slashes, colons and blanks must match
// exactly. "9999/99/99 99:99:99 " passes too. The trailing blank is part of the shape, so a stamp
// takes 20 characters here.
bool isStamp(const std::string& line)
{
    static const char kShape[] = "dddd/dd/dd dd:dd:dd ";
    if (line.size() < sizeof kShape - 1)
        return false;
    for (size_t i = 0; i < sizeof kShape - 1; ++i) {
        bool digit = line[i] >= '0' && line[i] <= '9';
        if (kShape[i] == 'd' ? !digit : line[i] != kShape[i])
            return false;
    }
    return true;
}

// The Internet checksum (RFC 1071) of `data`, in network byte order.
uint16_t checksum(std::string data)
{
    // The sum runs over 16-bit words, so an odd last byte is paired with a zero. The parameter is
    // a copy, and the caller's data stays as it is.
    if (data.size() % 2 != 0)
        data += '\0';
    uint32_t sum = 0;
    for (size_t i = 0; i < data.size(); i += 2)
        sum += static_cast<uint32_t>(static_cast<unsigned char>(data[i]) << 8 | static_cast<unsigned char>(data[i + 1]));
    // Carries above 16 bits are added back in at the low end: 0xffff + 0x0002 = 0x10001 becomes
    // 0x0002, and its complement 0xfffd is the result.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return htons(static_cast<uint16_t>(~sum));
}

// "aa:bb:cc:dd:ee:ff" as its six bytes.
std::string linkAddress(const std::string& text)
{
    unsigned int octets[6];
    if (sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &octets[0], &octets[1], &octets[2], &octets[3], &octets[4],
               &octets[5]) != 6)
        throw std::runtime_error("not a link-layer address: " + text);
    std::string bytes;
    for (unsigned int octet : octets)
        bytes += static_cast<char>(octet);
    return bytes;
}

}  // namespace

TempDir::TempDir()
{
    // A writable array, because mkdtemp puts the chosen name in place of the X's.
    char pattern[] = "/tmp/udp-powerd-test.XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir()
{
    // The overload with an error code does not throw when a removal fails, which a destructor must
    // not do.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// Replaces what the file held. The temporary stream is flushed and closed at the end of its
// statement, before the chmod, which sets `mode` exactly, whatever the umask took away at
// creation.
void writeFile(const std::string& path, const std::string& content, mode_t mode)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    chmod(path.c_str(), mode);
}

// A file that cannot be opened reads as an empty string, so readFakeRuns gives no runs when no
// record was written.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

std::vector<std::string> DaemonClock::env() const
{
    return {std::string("LD_PRELOAD=") + CLOCK_SHIM, "FAKE_CLOCK=" + file_};
}

// An absolute time is marked by "@", as in "@1700000000"; shift writes a signed offset instead, as
// in "+5" or "-30".
void DaemonClock::set(int64_t time) const
{
    write("@" + std::to_string(time));
}

void DaemonClock::shift(int64_t seconds) const
{
    // The sign is written in both cases, so 0 becomes "+0".
    write((seconds < 0 ? "-" : "+") + std::to_string(seconds < 0 ? -seconds : seconds));
}

void DaemonClock::write(const std::string& content) const
{
    // The new file lies beside the old one, hence on the same file system, which rename needs to
    // replace it in one step. A failed rename is recorded as a test failure, but the test goes on.
    writeFile(file_ + ".new", content);
    EXPECT_EQ(std::rename((file_ + ".new").c_str(), file_.c_str()), 0) << file_;
}

std::string makeFakeBin(const TempDir& dir, const std::string& name)
{
    std::string bin = dir / name;
    std::filesystem::create_directories(bin);
    // Overwriting lets a test call this again with the same name.
    std::filesystem::copy_file(FAKE_SHUTDOWN, bin + "/shutdown", std::filesystem::copy_options::overwrite_existing);
    chmod((bin + "/shutdown").c_str(), 0755);
    return bin;
}

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const Start& start)
{
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    if (start.stderrPipeSize > 0 && fcntl(err[0], F_SETPIPE_SZ, start.stderrPipeSize) < 0)
        throw std::runtime_error("F_SETPIPE_SZ failed");
    if (start.nonBlockingStderr && fcntl(err[1], F_SETFL, O_NONBLOCK) < 0)
        throw std::runtime_error("F_SETFL failed");
    if (start.stdoutReaderGone) {
        close(out[0]);  // before the fork, so no process ever reads
        out[0] = -1;
    }
    std::vector<char*> args, envp;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    for (const std::string& entry : env)
        envp.push_back(const_cast<char*>(entry.c_str()));
    std::string journal;
    if (start.journalStream == 1 || start.journalStream == 2) {
        // The writing end that becomes the stream: a pipe's two ends are one inode.
        struct stat st {};
        if (fstat(start.journalStream == 1 ? out[1] : err[1], &st) != 0)
            throw std::runtime_error("fstat failed");
        journal = "JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
        envp.push_back(journal.data());
    }
    // LISTEN_PID is the child's own pid, known only after the fork: written there into room made
    // here, since nothing may allocate between fork and exec.
    std::string listenFds = "LISTEN_FDS=" + start.listenFds;
    std::string listenPid = "LISTEN_PID=" + std::string(20, '\0');
    if (start.listenFd >= 0) {
        envp.push_back(listenFds.data());
        envp.push_back(listenPid.data());
    }
    envp.push_back(nullptr);

    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        if (!start.cwd.empty() && chdir(start.cwd.c_str()) != 0)
            _exit(126);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (start.listenFd >= 0) {
            if (start.listenFd == 3)
                fcntl(3, F_SETFD, 0);  // dup2 onto itself would leave close-on-exec set
            else
                dup2(start.listenFd, 3);
            char digits[20];
            size_t n = 0;
            for (unsigned long pid = static_cast<unsigned long>(start.listenPidOther ? getppid() : getpid()); pid != 0 || n == 0; pid /= 10)
                digits[n++] = static_cast<char>('0' + pid % 10);
            for (size_t i = 0; i < n; ++i)
                listenPid[11 + i] = digits[n - 1 - i];
        }
        // The daemon starts with its standard streams only, and a passed socket as 3.
        close_range(start.listenFd >= 0 ? 4 : 3, ~0U, 0);
        for (int fd : start.closed)
            close(fd);
        for (int sig = 1; sig < NSIG; ++sig)
            signal(sig, SIG_DFL);
        for (int sig : start.ignored)
            signal(sig, SIG_IGN);
        sigset_t mask;
        sigemptyset(&mask);
        for (int sig : start.blocked)
            sigaddset(&mask, sig);
        sigprocmask(SIG_SETMASK, &mask, nullptr);
        char* none[] = {nullptr};
        execve(args[0], start.emptyArgv ? none : args.data(), envp.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    outFd_ = out[0];
    errFd_ = err[0];
}

Child::~Child()
{
    // Killing first lets the wait end soon. It also reaps the process, so no zombie stays behind.
    // A descriptor can still be open afterwards if another process holds the pipe, hence the
    // closes below.
    if (!reaped_) {
        kill(SIGKILL);
        wait(5000);
    }
    if (outFd_ >= 0)
        close(outFd_);
    if (errFd_ >= 0)
        close(errFd_);
}

// Reads from both streams whichever one the caller waits for; otherwise the child could block on
// the full pipe of the other. At most 64 KiB are taken from each per round, so callers loop.
bool Child::pump(int ms)
{
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    if (outFd_ < 0 && errFd_ < 0)
        return false;
    // Nothing came in time, or a signal broke in. Either way the streams are not at their end, and
    // the caller's deadline decides whether to go on.
    if (poll(fds, 2, ms) <= 0)
        return true;
    std::string* sinks[2] = {&out, &err};
    int* owners[2] = {&outFd_, &errFd_};
    for (int i = 0; i < 2; ++i) {
        // poll skips negative descriptors and leaves their `revents` at 0, so a stream already
        // closed is passed over here.
        if (fds[i].revents == 0)
            continue;
        char buffer[65536];
        ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
            sinks[i]->append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            // End of file or a real error: the -1 takes this stream out of later rounds. An
            // interrupted read keeps it open for another try.
            close(*owners[i]);
            *owners[i] = -1;
        }
    }
    return true;
}

// `stream` refers to `out` or `err` of this same object, so it grows while pump runs. The whole
// text is searched again each round, and text that came before the call counts too.
bool Child::waitFor(const std::string& stream, const std::string& text, int count, int ms)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (occurrences(stream, text) < static_cast<size_t>(count)) {
        if (remainingMs(deadline) == 0 || !pump(remainingMs(deadline)))
            return occurrences(stream, text) >= static_cast<size_t>(count);
    }
    return true;
}

bool Child::waitForOutput(const std::string& text, int count, int ms)
{
    return waitFor(out, text, count, ms);
}

bool Child::waitForError(const std::string& text, int count, int ms)
{
    return waitFor(err, text, count, ms);
}

bool Child::waitUntil(const std::function<bool()>& done, int ms)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        // `done` may depend on more than the streams, such as a file or the clock, so it is asked
        // once more when the time is up or both streams have ended.
        if (remainingMs(deadline) == 0 || !pump(remainingMs(deadline)))
            return done();
    }
    return true;
}

int Child::wait(int ms)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    // Reading comes before reaping: a child with more output than a pipe holds cannot exit until
    // someone reads it. If another process keeps the pipes open, this runs until the deadline, but
    // the status of a child that has exited is still returned below.
    while (remainingMs(deadline) > 0 && pump(remainingMs(deadline))) {
    }
    while (!reaped_) {
        pid_t done = waitpid(pid_, &status_, WNOHANG);
        // An error other than an interruption, such as no such child, ends the waiting too, with
        // `status_` as it was.
        if (done == pid_ || (done < 0 && errno != EINTR)) {
            reaped_ = true;
            break;
        }
        // The child may have closed its streams and run on. After the kill a blocking waitpid is
        // enough, as SIGKILL cannot be caught or ignored.
        if (remainingMs(deadline) == 0) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, &status_, 0);
            reaped_ = true;
            return -1;
        }
        usleep(2000);
    }
    return status_;
}

void Child::kill(int sig)
{
    // Once the child is reaped its process number may belong to another process, so nothing is
    // sent.
    if (!reaped_)
        ::kill(pid_, sig);
}

std::vector<std::string> daemonArgv(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{UDP_POWERD_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

Run runDaemon(const std::vector<std::string>& args, const std::vector<std::string>& env, const Start& start)
{
    // The default limit of wait applies: a daemon that runs longer than 10 s is killed and gives
    // status -1, with the output read until then.
    Child child(daemonArgv(args), env, start);
    int status = child.wait();
    return Run{status, child.out, child.err};
}

std::string normalizeLog(const std::string& log)
{
    std::string out;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        bool prefixed = line.size() > 3 && line[0] == '<' && line[1] >= '0' && line[1] <= '7' && line[2] == '>' &&
                        isStamp(line.substr(3));
        // A stamp without its trailing blank has 19 characters, so the blank stays: "2024/01/02
        // 03:04:05 up" becomes "T up", and "<4>2024/01/02 03:04:05 up" becomes "<4>T up" (3 + 19 =
        // 22). A line without a valid stamp stays as it is, so a comparison shows it.
        out += isStamp(line) ? "T" + line.substr(19) : prefixed ? line.substr(0, 3) + "T" + line.substr(22) : line;
        // getline meets the end of the text only on a last line without a line feed, so none is
        // added that the log did not have.
        if (!lines.eof())
            out += '\n';
    }
    return out;
}

std::vector<FakeRun> readFakeRuns(const std::string& recordFile)
{
    std::vector<FakeRun> runs;
    std::istringstream lines(readFile(recordFile));
    std::string line;
    FakeRun run;
    while (std::getline(lines, line)) {
        // Only the first blank separates key and value: "fd 1 /dev/null" gives the value "1
        // /dev/null". A line without a blank is all key, with an empty value, and unknown keys are
        // passed over.
        std::string key = line.substr(0, line.find(' '));
        std::string value = line.size() > key.size() ? line.substr(key.size() + 1) : "";
        if (key == "pid")
            run.pid = std::atoi(value.c_str());
        else if (key == "exe")
            run.exe = value;
        else if (key == "arg")
            run.args.push_back(value);
        else if (key == "env")
            run.env.push_back(value);
        else if (key == "fd")
            run.fds.push_back(value);
        else if (key == "ignored")
            run.ignored.push_back(std::atoi(value.c_str()));
        else if (key == "blocked")
            run.blocked.push_back(std::atoi(value.c_str()));
        else if (key == "end")
            runs.push_back(std::exchange(run, FakeRun{}));
    }
    return runs;
}

namespace {

// Writes `text` to a /proc file in one write, as the kernel wants it; false with the reason.
bool writeProcFile(const std::string& file, const std::string& text, std::string* why)
{
    int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
    bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (!ok)
        *why = "cannot map this user to root in a user namespace: " + file + ": " + std::strerror(errno);
    if (fd >= 0)
        close(fd);
    return ok;
}

}  // namespace

// Not root: a user namespace of this process's own, its one user (this one) mapped to root. The
// kernel allows this only to a single-threaded process, and not where unprivileged user
// namespaces are turned off.
bool becomeRoot(std::string* why)
{
    if (geteuid() == 0)
        return true;
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER) != 0) {
        *why = std::string("needs root, or a user namespace where this user is root: unshare(CLONE_NEWUSER): ") +
               std::strerror(errno);
        return false;
    }
    // setgroups must be denied before an unprivileged process may write its gid_map.
    return writeProcFile("/proc/self/setgroups", "deny", why) &&
           writeProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1", why) &&
           writeProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1", why);
}

bool enterPrivateNetwork(std::string* why)
{
    static bool entered = false;
    if (entered)
        return true;
    if (!becomeRoot(why))
        return false;
    if (unshare(CLONE_NEWNET) != 0) {
        *why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
        return false;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    if (fd >= 0)
        close(fd);
    if (!up) {
        *why = "cannot bring loopback up in the new namespace";
        return false;
    }
    entered = true;
    return true;
}

uint16_t sendDatagram(const std::string& from, const std::string& to, const std::string& payload)
{
    // Zeroed storage leaves the source port at 0, which makes bind choose a free one.
    sockaddr_storage source{}, target{};
    socklen_t length = 0;
    int family = from.find(':') == std::string::npos ? AF_INET : AF_INET6;
    if (family == AF_INET) {
        auto& src = reinterpret_cast<sockaddr_in&>(source);
        auto& dst = reinterpret_cast<sockaddr_in&>(target);
        src.sin_family = dst.sin_family = AF_INET;
        inet_pton(AF_INET, from.c_str(), &src.sin_addr);
        inet_pton(AF_INET, to.c_str(), &dst.sin_addr);
        dst.sin_port = htons(8822);
        length = sizeof(sockaddr_in);
    } else {
        auto& src = reinterpret_cast<sockaddr_in6&>(source);
        auto& dst = reinterpret_cast<sockaddr_in6&>(target);
        src.sin6_family = dst.sin6_family = AF_INET6;
        // "fe80::1%eth0": the address, and the interface as the zone
        auto parse = [](const std::string& text, sockaddr_in6& address) {
            size_t percent = text.find('%');
            inet_pton(AF_INET6, text.substr(0, percent).c_str(), &address.sin6_addr);
            // A link-local address does not say which link it is on, so the kernel needs the
            // interface index from the zone.
            if (percent != std::string::npos)
                address.sin6_scope_id = if_nametoindex(text.substr(percent + 1).c_str());
        };
        parse(from, src);
        parse(to, dst);
        dst.sin6_port = htons(8822);
        length = sizeof(sockaddr_in6);
    }
    int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;  // so that an IPv4 broadcast address may be the target
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&source), length) != 0)
        throw std::runtime_error("cannot bind a sender to " + from);
    ssize_t sent = sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&target), length);
    // Asks for the port that bind chose, which must happen while the socket is still open.
    socklen_t bound = sizeof source;
    getsockname(fd, reinterpret_cast<sockaddr*>(&source), &bound);
    close(fd);
    if (sent != static_cast<ssize_t>(payload.size()))
        throw std::runtime_error("cannot send to " + to);
    return ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(source).sin_port
                                   : reinterpret_cast<sockaddr_in6&>(source).sin6_port);
}

bool shell(const std::string& command)
{
    // Only exit status 0 counts as success; a shell that could not be started gives false as well.
    return std::system(command.c_str()) == 0;
}

// The new namespace is entered just long enough to open a descriptor on it, then the thread goes
// back. /proc/self/ns/net shows the main thread's namespace, while unshare and setns move the
// calling thread, so this and run belong on the main thread.
Namespace::Namespace()
{
    int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home < 0 || unshare(CLONE_NEWNET) != 0)
        throw std::runtime_error("cannot make a network namespace");
    fd_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    bool back = setns(home, CLONE_NEWNET) == 0;
    close(home);
    if (fd_ < 0 || !back)
        throw std::runtime_error("cannot keep a network namespace");
    if (!this->shell("ip link set lo up"))
        throw std::runtime_error("cannot bring loopback up in a network namespace");
}

Namespace::~Namespace()
{
    close(fd_);
}

void Namespace::run(const std::function<void()>& body) const
{
    int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home < 0 || setns(fd_, CLONE_NEWNET) != 0)
        throw std::runtime_error("cannot enter a network namespace");
    // The destructor brings the thread back even when `body` throws. `home` is whatever namespace
    // the caller was in, so calls can be nested and each returns to the one around it.
    struct Back {
        int home;
        ~Back()
        {
            setns(home, CLONE_NEWNET);
            close(home);
        }
    } back{home};
    body();
}

bool Namespace::shell(const std::string& command) const
{
    bool ok = false;
    run([&] { ok = test::shell(command); });
    return ok;
}

std::string Namespace::path() const
{
    // Goes through this process's number and not /proc/self, since the reader is another process,
    // which does not inherit the close-on-exec descriptor. The path is good only while this object
    // lives.
    return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd_);
}

std::string macAddress(const std::string& interface)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    // copy adds no terminator; the zeroed request supplies it, as the last byte is left alone.
    interface.copy(request.ifr_name, IFNAMSIZ - 1);
    bool ok = fd >= 0 && ioctl(fd, SIOCGIFHWADDR, &request) == 0;
    if (fd >= 0)
        close(fd);
    if (!ok)
        throw std::runtime_error("no link-layer address for " + interface);
    // Six pairs of digits, five colons and the terminator make 18. The bytes are read as unsigned,
    // so 0xff prints as "ff" and is not widened with its sign.
    char text[18];
    const auto* b = reinterpret_cast<const unsigned char*>(request.ifr_hwaddr.sa_data);
    snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
    return text;
}

void sendFrame(const std::string& interface, const std::string& mac, const std::string& source,
               const std::string& destination, const std::string& payload, int times)
{
    bool v6 = source.find(':') != std::string::npos;
    udphdr udp{};
    auto length = static_cast<uint16_t>(sizeof udp + payload.size());
    udp.source = htons(40000);
    udp.dest = htons(8822);
    udp.len = htons(length);
    std::string header;
    if (v6) {
        ip6_hdr ip{};
        if (inet_pton(AF_INET6, source.c_str(), &ip.ip6_src) != 1 ||
            inet_pton(AF_INET6, destination.c_str(), &ip.ip6_dst) != 1)
            throw std::runtime_error("not an IPv6 address: " + source + " or " + destination);
        ip.ip6_flow = htonl(6u << 28);
        ip.ip6_plen = htons(length);
        ip.ip6_nxt = IPPROTO_UDP;
        ip.ip6_hlim = 64;
        // The UDP checksum, which IPv6 requires, over the pseudo-header, the UDP header and the
        // payload.
        std::string summed(reinterpret_cast<const char*>(&ip.ip6_src), 32);
        uint32_t upper = htonl(length), next = htonl(IPPROTO_UDP);
        summed.append(reinterpret_cast<const char*>(&upper), 4).append(reinterpret_cast<const char*>(&next), 4);
        summed.append(reinterpret_cast<const char*>(&udp), sizeof udp).append(payload);
        uint16_t sum = checksum(summed);
        udp.check = sum == 0 ? 0xffff : sum;
        header.assign(reinterpret_cast<const char*>(&ip), sizeof ip);
    } else {
        iphdr ip{};
        if (inet_pton(AF_INET, source.c_str(), &ip.saddr) != 1 || inet_pton(AF_INET, destination.c_str(), &ip.daddr) != 1)
            throw std::runtime_error("not an IPv4 address: " + source + " or " + destination);
        ip.version = 4;
        ip.ihl = 5;
        ip.tot_len = htons(static_cast<uint16_t>(sizeof ip + length));
        ip.ttl = 64;
        ip.protocol = IPPROTO_UDP;
        ip.check = checksum(std::string(reinterpret_cast<const char*>(&ip), sizeof ip));
        header.assign(reinterpret_cast<const char*>(&ip), sizeof ip);  // UDP checksum 0: none, as IPv4 allows
    }

    std::string frame = linkAddress(mac) + linkAddress(macAddress(interface));
    uint16_t type = htons(v6 ? ETHERTYPE_IPV6 : ETHERTYPE_IP);
    frame.append(reinterpret_cast<const char*>(&type), 2).append(header);
    frame.append(reinterpret_cast<const char*>(&udp), sizeof udp).append(payload);

    int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    sockaddr_ll link{};
    link.sll_family = AF_PACKET;
    link.sll_ifindex = static_cast<int>(if_nametoindex(interface.c_str()));
    bool sent = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&link), sizeof link) == 0;
    for (int i = 0; sent && i < times; ++i)
        sent = send(fd, frame.data(), frame.size(), 0) == static_cast<ssize_t>(frame.size());
    if (fd >= 0)
        close(fd);
    if (!sent)
        throw std::runtime_error("cannot write a frame out of " + interface);
}

namespace {

// An SSH string: the length in four big-endian bytes, then the bytes themselves. "abc" becomes 00
// 00 00 03 61 62 63, and an empty field is four zero bytes.
std::string wireString(const std::string& field)
{
    auto n = static_cast<uint32_t>(field.size());
    return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)} +
           field;
}

std::string base64(const std::string& bytes)
{
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    // The length from libsodium counts a terminating zero, which is cut off here: 3 bytes need 5,
    // of which 4 are text.
    out.resize(out.size() - 1);
    return out;
}

// Gives the raw digest, 64 or 32 bytes, not its hexadecimal text.
std::string sha(const std::string& bytes, bool sha512)
{
    std::string out(sha512 ? crypto_hash_sha512_BYTES : crypto_hash_sha256_BYTES, '\0');
    auto* to = reinterpret_cast<unsigned char*>(out.data());
    const auto* from = reinterpret_cast<const unsigned char*>(bytes.data());
    if (sha512)
        crypto_hash_sha512(to, from, bytes.size());
    else
        crypto_hash_sha256(to, from, bytes.size());
    return out;
}

std::string bigEndian(uint32_t n)
{
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

constexpr const char* kSkType = "sk-ssh-ed25519@openssh.com";

}  // namespace

SoftwareSecurityKey::SoftwareSecurityKey(std::string application)
    : application_(std::move(application)), publicKey_(crypto_sign_PUBLICKEYBYTES, '\0'),
      secretKey_(crypto_sign_SECRETKEYBYTES, '\0')
{
    // Must come before the key pair is made. A repeated call returns 1, so only a negative value
    // is a failure, and several keys can be made in one process.
    if (sodium_init() < 0)
        throw std::runtime_error("sodium_init failed");
    crypto_sign_keypair(reinterpret_cast<unsigned char*>(publicKey_.data()),
                        reinterpret_cast<unsigned char*>(secretKey_.data()));
}

std::string SoftwareSecurityKey::publicLine(const std::string& comment) const
{
    // The key blob is type, public key and application, each as an SSH string. sign puts the same
    // three into its signature, so the two must change together.
    return std::string(kSkType) + " " + base64(wireString(kSkType) + wireString(publicKey_) + wireString(application_)) +
           " " + comment;
}

// Two layers: `covered` binds the message's hash to the namespace, and the key then signs `data`,
// made of hashes of the application and of `covered` with flags and counter between them. A
// verifier rebuilds both from the fields in the blob, so those must match what was signed unless a
// fault is wanted.
std::string SoftwareSecurityKey::sign(const std::string& message, const Signing& signing) const
{
    std::string covered = "SSHSIG" + wireString("udp-powerd") + wireString("") + wireString("sha512") +
                          wireString(sha(message, true));
    std::string counter = bigEndian(signing.counter);
    // Only the signed copy is reversed. Counter 7 is signed as 07 00 00 00 but stated below as 00
    // 00 00 07, so the signature does not fit its own fields.
    if (signing.counterLittleEndian)
        counter = std::string(counter.rbegin(), counter.rend());
    // The blob below still names `application_`, so another name here makes the signed hash differ
    // from the one a verifier computes.
    std::string application = signing.signedApplication.empty() ? application_ : signing.signedApplication;
    // 32 + 1 + 4 + 32 = 69 bytes, without length prefixes, because each part has a fixed size.
    std::string data = sha(application, false) + static_cast<char>(signing.flags) + counter + sha(covered, false);
    std::string raw(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(raw.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                         reinterpret_cast<const unsigned char*>(secretKey_.data()));
    // Flags and counter stand after the signature string as bare bytes, since a verifier needs
    // them to rebuild `data`.
    std::string signature = wireString(kSkType) + wireString(raw) + static_cast<char>(signing.flags) +
                            bigEndian(signing.counter);
    std::string blob = "SSHSIG" + bigEndian(1) +
                       wireString(wireString(kSkType) + wireString(publicKey_) + wireString(application_)) +
                       wireString("udp-powerd") + wireString("") + wireString("sha512") + wireString(signature);
    std::string encoded = base64(blob), armor = "-----BEGIN SSH SIGNATURE-----\n";
    // 150 characters give lines of 70, 70 and 10.
    for (size_t at = 0; at < encoded.size(); at += 70)
        armor += encoded.substr(at, 70) + "\n";
    return armor + "-----END SSH SIGNATURE-----\n";
}

std::string manPageExample(const std::string& page, const std::string& marker)
{
    std::string text = readFile(page);
    size_t at = text.find(marker);
    size_t from = at == std::string::npos ? at : text.find(".EX\n", at);
    size_t to = from == std::string::npos ? from : text.find(".EE\n", from);
    if (to == std::string::npos)
        return "";
    std::string example = text.substr(from + 4, to - from - 4), shown;
    const std::pair<std::string, std::string> escapes[] = {
        {"\\-", "-"}, {"\\e", "\\"}, {"\\(aq", "'"}, {"\\(dq", "\""}, {"\\&", ""}};
    for (size_t i = 0; i < example.size();) {
        bool replaced = false;
        for (const auto& [escape, character] : escapes)
            if (example.compare(i, escape.size(), escape) == 0) {
                shown += character;
                i += escape.size();
                replaced = true;
                break;
            }
        if (!replaced)
            shown += example[i++];
    }
    return shown;
}

std::string readmeOneLiner(const std::string& host, const std::string& key)
{
    std::string readme = readFile(UDP_POWERD_README);
    // The markers include the code fence, so the text between them is just the commands. A change
    // to the fence or the marker lines in the README makes this give an empty string.
    const std::string begin = "<!-- sign-and-send: begin -->\n```sh\n", end = "```\n<!-- sign-and-send: end -->";
    size_t from = readme.find(begin), to = readme.find(end);
    if (from == std::string::npos || to == std::string::npos || to < from)
        return "";
    std::string block = readme.substr(from + begin.size(), to - from - begin.size());
    if (!block.starts_with("host="))
        return "";
    // The rest is taken from the first line feed on, so only the first line is replaced. `key`
    // goes between single quotes and must not contain one.
    return "host=" + host + " key='" + key + "'" + block.substr(block.find('\n'));
}

bool SshKeygen::available(std::string* why)
{
    if (shell("command -v ssh-keygen >/dev/null"))
        return true;
    *why = "needs ssh-keygen (openssh-client)";
    return false;
}

std::string SshKeygen::run(const std::string& command) const
{
    // The shell helper gives only success or failure, so both streams go to files. They are reused
    // by each run, and the output must be read before the next one.
    std::string out = dir_ + "/ssh-keygen.out";
    if (!shell(command + " >'" + out + "' 2>'" + dir_ + "/ssh-keygen.err'"))
        throw std::runtime_error(command + ": " + readFile(dir_ + "/ssh-keygen.err"));
    return readFile(out);
}

std::string SshKeygen::makeKey(const std::string& name, const std::string& type) const
{
    std::string key = dir_ + "/" + name;
    // The empty passphrase keeps ssh-keygen from asking for one, which would stall a test.
    run("ssh-keygen -q -t " + type + " -N '' -C " + name + "@test -f '" + key + "'");
    return key;
}

std::string SshKeygen::sign(const std::string& key, const std::string& message, const std::string& nameSpace,
                            const std::string& hash) const
{
    std::string file = dir_ + "/message";
    writeFile(file, message);
    // The same file names serve each call, and verify writes this one too. With the old file gone,
    // what is read below can only come from this run. A missing file is no error here.
    std::filesystem::remove(file + ".sig");
    run("ssh-keygen -q -Y sign -n '" + nameSpace + "' -f '" + key + "'" + (hash.empty() ? "" : " -O hashalg=" + hash) +
        " '" + file + "'");
    return readFile(file + ".sig");
}

bool SshKeygen::verify(const std::string& publicKey, const std::string& message, const std::string& signature) const
{
    // The allowed signers file has a name before each key; "test" must be the same as the one
    // given with -I below.
    writeFile(dir_ + "/allowed", "test " + publicKey);
    writeFile(dir_ + "/message", message);
    writeFile(dir_ + "/message.sig", signature);
    return shell("ssh-keygen -Y verify -f '" + dir_ + "/allowed' -I test -n udp-powerd -s '" + dir_ +
                 "/message.sig' <'" + dir_ + "/message' >/dev/null 2>&1");
}

std::string SshKeygen::fingerprint(const std::string& key) const
{
    std::string line = run("ssh-keygen -l -E sha256 -f '" + key + ".pub'");
    size_t start = line.find("SHA256:");
    // The line looks like "256 SHA256:abc name (ED25519)"; the part from "SHA256:" up to the next
    // blank is kept.
    return line.substr(start, line.find(' ', start) - start);
}

}  // namespace test
