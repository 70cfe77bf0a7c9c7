// Test support: temporary directories, the built daemon run as a child, the fake utility's record.
#pragma once

#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace test {

/// A fresh directory under /tmp, removed with everything in it when this goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644);
std::string readFile(const std::string& path);

/// A directory holding only `shutdown`, a copy of the fake utility: the PATH for a test.
std::string makeFakeBin(const TempDir& dir, const std::string& name = "bin");

/// The wall clock of the daemons that a test starts with `env()` in their environment (a
/// preloaded shim reads it at every call): the real time until `set` or `shift` says otherwise.
/// Signed commands depend on it: a run takes only commands dated more than 5 s after its start.
class DaemonClock {
public:
    explicit DaemonClock(const TempDir& dir) : file_(dir / "clock") {}
    std::vector<std::string> env() const;
    /// The clock stands at `time`, seconds since the epoch.
    void set(int64_t time) const;
    /// The clock runs `seconds` ahead of the real time (behind it when negative).
    void shift(int64_t seconds) const;

private:
    void write(const std::string& content) const;  // whole, by rename: never read half-written
    std::string file_;
};

/// How a child starts besides its argument vector and environment.
struct Start {
    std::string cwd{};                // empty: the test's own
    std::vector<int> ignored{};       // signals set to SIG_IGN before exec
    std::vector<int> blocked{};       // signals blocked before exec
    std::vector<int> closed{};        // standard descriptors closed before exec
    bool stdoutReaderGone = false;    // stdout a pipe whose reading end is closed
    bool emptyArgv = false;           // exec with an empty argument vector (argc 0)
    int stderrPipeSize = 0;           // the stderr pipe's capacity in bytes (F_SETPIPE_SZ); 0: the default
    bool nonBlockingStderr = false;   // O_NONBLOCK on the stderr pipe's writing end, as a parent may leave it
    int journalStream = 0;            // 1 or 2: JOURNAL_STREAM names that stream's pipe ("DEVICE:INODE"),
                                      // as systemd names the journal's stream to a service
    int listenFd = -1;                // given to the child as descriptor 3, with LISTEN_FDS and LISTEN_PID
                                      // as systemd passes a socket (sd_listen_fds(3))
    std::string listenFds = "1";      // LISTEN_FDS, with listenFd
    bool listenPidOther = false;      // LISTEN_PID names the parent, not the child
};

/// A child process with its standard output and error captured. Every wait is bounded.
class Child {
public:
    /// Starts `argv` (argv[0] is the file run) with exactly the environment `env`.
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const Start& start = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    /// Reads until standard output holds `text` at least `count` times; false after `ms`.
    bool waitForOutput(const std::string& text, int count = 1, int ms = 10000);
    /// Reads until standard error holds `text` at least `count` times; false after `ms`.
    bool waitForError(const std::string& text, int count = 1, int ms = 10000);
    /// Reads both streams until `done()` holds; false after `ms`. For large outputs, where
    /// searching all that was read on every round would cost too much.
    bool waitUntil(const std::function<bool()>& done, int ms = 10000);
    /// Reads both streams to their end and reaps the child: its wait status, or -1 after `ms`
    /// (the child is then killed).
    int wait(int ms = 10000);
    void kill(int sig);
    pid_t pid() const { return pid_; }

    std::string out;
    std::string err;

private:
    bool pump(int ms);  // one round of reading; false once both streams are at their end
    bool waitFor(const std::string& stream, const std::string& text, int count, int ms);
    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

/// Runs the built daemon in one-shot mode to its end.
struct Run {
    int status;
    std::string out;
    std::string err;
};
Run runDaemon(const std::vector<std::string>& args, const std::vector<std::string>& env, const Start& start = {});

/// The daemon's arguments with the file to run in front.
std::vector<std::string> daemonArgv(const std::vector<std::string>& args);

/// The diagnostic log with each entry's time stamp checked and replaced by "T"; a stamp after a
/// journal priority prefix ("<4>") is replaced too, and the prefix kept.
std::string normalizeLog(const std::string& log);

/// One run of the fake utility, as it recorded itself.
struct FakeRun {
    pid_t pid = 0;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string exe;               // the file that ran, as /proc/self/exe shows it
    std::vector<std::string> fds;  // "N target"
    std::vector<int> ignored;
    std::vector<int> blocked;
};
std::vector<FakeRun> readFakeRuns(const std::string& recordFile);

/// Makes this process root: it is, or it enters a user namespace of its own where this user is
/// root. Files keep their owners on disk, and only this user and its group are mapped, so no
/// file can be given to another user there. False with the reason when it cannot be.
bool becomeRoot(std::string* why);

/// Moves this process into a network namespace of its own with loopback up, once; false with
/// the reason when that cannot be done. Not root, it first becomes root of a user namespace of
/// its own (becomeRoot).
bool enterPrivateNetwork(std::string* why);

/// Sends `payload` in one datagram from `from` (an IP address, port chosen by the kernel) to
/// `to`, port 8822; gives the source port. An IPv6 address may carry a zone ("fe80::1%eth0");
/// `to` may be an IPv4 broadcast address.
uint16_t sendDatagram(const std::string& from, const std::string& to, const std::string& payload);

/// Runs a shell command line; false when it fails.
bool shell(const std::string& command);

/// A network namespace of the test's own with loopback up, kept by a descriptor and gone with
/// it. Needs the caller in a namespace of its own already (enterPrivateNetwork), so that the
/// host's network is never touched.
class Namespace {
public:
    Namespace();
    ~Namespace();
    Namespace(const Namespace&) = delete;
    Namespace& operator=(const Namespace&) = delete;

    /// Runs `body` with this thread in the namespace: sockets and processes made there stay in it.
    void run(const std::function<void()>& body) const;
    /// Runs a shell command line in the namespace; false when it fails.
    bool shell(const std::string& command) const;
    /// The namespace as ip(8) takes it: "ip link set X netns PATH".
    std::string path() const;

private:
    int fd_ = -1;
};

/// The link-layer address of `interface` in the current namespace, as "aa:bb:cc:dd:ee:ff".
std::string macAddress(const std::string& interface);

/// Writes one Ethernet frame out of `interface` to the link-layer address `mac`: an IPv6 or
/// IPv4 packet from `source` (any address, even one that never appears on the wire) to
/// `destination`, holding a UDP datagram from port 40000 to 8822 with `payload`. The way a host
/// on the link forges a sender. `times` writes the same frame that many times, through one
/// packet socket: a socket a frame took about 30 ms a frame on a busy machine (measured: 1,000
/// frames in 30 s, against 0.1 s through one), by reasoning the close, which waits for the
/// network stack's grace period (synchronize_net).
void sendFrame(const std::string& interface, const std::string& mac, const std::string& source,
               const std::string& destination, const std::string& payload, int times = 1);

/// Keys and signatures made by the real ssh-keygen, as an administrator makes them, in a
/// directory of the test's own.
class SshKeygen {
public:
    /// False with the reason when ssh-keygen is not installed.
    static bool available(std::string* why);

    explicit SshKeygen(const TempDir& dir) : dir_(dir.path()) {}

    /// Makes a key without a passphrase ("ed25519", "ecdsa", "rsa"); gives its private key file.
    /// The public key line is in the same name with ".pub".
    std::string makeKey(const std::string& name, const std::string& type = "ed25519") const;

    /// The armored signature of `message` by `key`, as `ssh-keygen -Y sign` prints it;
    /// `hash` is "" for its default, or "sha256" or "sha512".
    std::string sign(const std::string& key, const std::string& message,
                     const std::string& nameSpace = "udp-powerd", const std::string& hash = "") const;

    /// Whether ssh-keygen itself takes `signature` of `message` by the public key line `publicKey`
    /// in the namespace udp-powerd: the oracle for the daemon's verifier.
    bool verify(const std::string& publicKey, const std::string& message, const std::string& signature) const;

    /// The key's fingerprint as `ssh-keygen -l` shows it ("SHA256:...").
    std::string fingerprint(const std::string& key) const;

private:
    std::string run(const std::string& command) const;  // its standard output; throws on failure
    std::string dir_;
};

/// A FIDO2 Ed25519 security key made in software with libsodium: signatures in OpenSSH's
/// sk-ssh-ed25519@openssh.com form where no authenticator is at hand. Check each with
/// `ssh-keygen -Y verify` before relying on it.
class SoftwareSecurityKey {
public:
    explicit SoftwareSecurityKey(std::string application = "ssh:");

    /// "sk-ssh-ed25519@openssh.com BASE64 comment", as a .pub file holds it.
    std::string publicLine(const std::string& comment) const;

    /// What the authenticator puts into a signature, and faults to plant in it.
    struct Signing {
        uint8_t flags = 0x01;              // 0x01: user presence (a touch); 0x04: user verification
        uint32_t counter = 7;
        std::string signedApplication{};   // when not empty, its hash is signed in place of the key's
        bool counterLittleEndian = false;  // the counter signed in the wrong byte order
    };

    /// The armored SSHSIG signature of `message` in the namespace udp-powerd, with SHA-512.
    std::string sign(const std::string& message, const Signing& signing) const;
    std::string sign(const std::string& message) const { return sign(message, Signing{}); }

private:
    std::string application_;
    std::string publicKey_;  // 32 bytes
    std::string secretKey_;  // libsodium's 64 bytes
};

/// The text of the first example (.EX to .EE) after `marker` in the manual page `page`, as the
/// page shows it: "\\-", "\\e", "\\(aq", "\\(dq" and "\\&" as what they stand for. Empty when
/// there is none.
std::string manPageExample(const std::string& page, const std::string& marker);

/// The README's signing one-liner (the block between its sign-and-send markers) as it stands,
/// but for its first line, which names the host and the key: those are `host` and `key`. Empty
/// when the README has no such block.
std::string readmeOneLiner(const std::string& host, const std::string& key);

/// A signed payload: the command line, a line feed, the signature.
inline std::string signedPayload(const std::string& line, const std::string& signature)
{
    return line + "\n" + signature;
}

}  // namespace test
