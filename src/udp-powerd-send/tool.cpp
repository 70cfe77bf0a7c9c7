// OpenSSH's client tools (ssh-keygen, ssh-add), run as the user runs them, and the files they work on.
#include "tool.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "errtext.h"

namespace {

// Far more than anything these tools print here; only a bound on what is kept.
constexpr size_t kMostOutput = 65536;

constexpr int kCleanedUp[] = {SIGINT, SIGTERM, SIGHUP};

// What a signal handler must find to clean up: the process's one scratch directory and the tool
// that runs. Written only while those signals are blocked, so a handler never sees half of it.
char scratchPath[PATH_MAX];
volatile sig_atomic_t scratchInUse = 0;
volatile pid_t runningTool = -1;

// Those signals blocked while it lives, and their former mask given back when it goes.
class CleanUpHeld {
public:
    CleanUpHeld()
    {
        sigset_t held;
        sigemptyset(&held);
        for (int sig : kCleanedUp)
            sigaddset(&held, sig);
        sigprocmask(SIG_BLOCK, &held, &before_);
    }
    ~CleanUpHeld() { sigprocmask(SIG_SETMASK, &before_, nullptr); }
    const sigset_t& before() const { return before_; }

private:
    sigset_t before_;
};

// Removes the flat directory `path` and its files. Only system calls, so that a signal handler
// may use it too: opendir and readdir allocate.
void removeFlatDir(const char* path)
{
    int dir = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        alignas(dirent64) char entries[4096];
        for (ssize_t n; (n = getdents64(dir, entries, sizeof entries)) > 0;) {
            for (ssize_t at = 0; at < n;) {
                auto* entry = reinterpret_cast<dirent64*>(entries + at);
                at += entry->d_reclen;
                if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                    unlinkat(dir, entry->d_name, 0);
            }
        }
        close(dir);
    }
    rmdir(path);
}

void cleanUp(int sig)
{
    int saved = errno;
    // The tool gets the same signal: at a passphrase prompt ssh-keygen puts the terminal back
    // and ends by it. Waiting for it keeps it from writing into the directory once it is gone.
    if (pid_t tool = runningTool; tool > 0) {
        kill(tool, sig);
        while (waitpid(tool, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (scratchInUse)
        removeFlatDir(scratchPath);
    // SA_RESETHAND gave the signal its default action back; blocked until this returns, it then
    // ends the program.
    raise(sig);
    errno = saved;
}

// A descriptor that closes when this goes.
struct Fd {
    int fd = -1;
    ~Fd() { reset(); }
    void reset()
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
};

// All that `fd` gives until its end; what comes after kMostOutput bytes is read and dropped, so
// that the writer never blocks on a full pipe.
std::string drain(int fd)
{
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return text;
        if (text.size() < kMostOutput)
            text.append(buffer, static_cast<size_t>(n));
    }
}


// Starts `args` as the tool that runs, recorded for the signal handler before one can come; the
// tool starts with the signal mask that this program had. The error number, or 0.
int spawn(pid_t& pid, const std::vector<char*>& args, const posix_spawn_file_actions_t& actions)
{
    CleanUpHeld held;
    posix_spawnattr_t attributes;
    int err = posix_spawnattr_init(&attributes);
    if (err != 0)
        return err;
    err = posix_spawnattr_setsigmask(&attributes, &held.before());
    if (err == 0)
        err = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    // posix_spawnp, not the daemon's own lookup: these are the user's tools, found on the user's
    // PATH, as git's signing finds them.
    if (err == 0)
        err = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (err == 0)
        runningTool = pid;
    return err;
}

}  // namespace

Result<ToolRun> runTool(const std::vector<std::string>& argv, int input, ToolErrors errors)
{
    std::string failure = "run " + argv.at(0) + ": ";
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return Failure{failure + "pipe: " + errorText(errno)};
    Fd readEnd{fds[0]}, writeEnd{fds[1]};
    Fd null{open("/dev/null", O_RDWR | O_CLOEXEC)};
    if (null.fd < 0)
        return Failure{failure + "open /dev/null: " + errorText(errno)};

    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    // posix_spawn and its helpers return the error number; they do not set errno.
    int err = posix_spawn_file_actions_init(&actions);
    if (err != 0)
        return Failure{failure + errorText(err)};
    err = posix_spawn_file_actions_adddup2(&actions, input >= 0 ? input : null.fd, STDIN_FILENO);
    if (err == 0)
        err = posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, STDOUT_FILENO);
    if (err == 0 && errors != ToolErrors::kShown)
        err = posix_spawn_file_actions_adddup2(&actions, errors == ToolErrors::kKept ? writeEnd.fd : null.fd,
                                               STDERR_FILENO);
    pid_t pid = -1;
    if (err == 0)
        err = spawn(pid, args, actions);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0)
        return Failure{failure + errorText(err)};

    // Only the child's copy of the writing end is left, so the output ends when the child does.
    writeEnd.reset();
    ToolRun run;
    run.output = drain(readEnd.fd);
    // Waited for without reaping it, so that a signal handler never kills another process that
    // got its pid.
    siginfo_t ended{};
    while (waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOWAIT) < 0) {
        if (errno != EINTR)
            return Failure{"wait for " + argv[0] + ": " + errorText(errno)};
    }
    CleanUpHeld held;
    runningTool = -1;
    while (waitpid(pid, &run.status, 0) < 0) {
        if (errno != EINTR)
            return Failure{"wait for " + argv[0] + ": " + errorText(errno)};
    }
    return run;
}

bool succeeded(const ToolRun& run)
{
    return WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0;
}

ScratchDir::~ScratchDir()
{
    if (path_.empty())
        return;
    {
        CleanUpHeld held;
        scratchInUse = 0;
    }
    // Only the flat files that this program wrote are in it.
    removeFlatDir(path_.c_str());
}

Status ScratchDir::make()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/udp-powerd-send.XXXXXX";
    if (pattern.size() >= sizeof scratchPath)
        return Failure{"mkdtemp " + pattern + ": " + errorText(ENAMETOOLONG)};
    CleanUpHeld held;
    if (scratchInUse)
        return Failure{"mkdtemp " + pattern + ": a scratch directory is in use already"};
    if (mkdtemp(pattern.data()) == nullptr)
        return Failure{"mkdtemp " + pattern + ": " + errorText(errno)};
    path_ = pattern;
    std::memcpy(scratchPath, path_.c_str(), path_.size() + 1);
    scratchInUse = 1;
    return std::nullopt;
}

Status ScratchDir::write(const std::string& name, std::string_view content) const
{
    std::string path = *this / name;
    Fd file{open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
    if (file.fd < 0)
        return Failure{"open " + path + ": " + errorText(errno)};
    while (!content.empty()) {
        ssize_t n = ::write(file.fd, content.data(), content.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return Failure{"write " + path + ": " + errorText(n < 0 ? errno : EIO)};
        content.remove_prefix(static_cast<size_t>(n));
    }
    return std::nullopt;
}

Result<std::string> ScratchDir::read(const std::string& name) const
{
    std::string path = *this / name;
    Fd file{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0)
        return Failure{"open " + path + ": " + errorText(errno)};
    return drain(file.fd);
}

void cleanUpOnSignals()
{
    for (int sig : kCleanedUp) {
        struct sigaction now{};
        // A hangup or interrupt ignored from the start (nohup, a background job) stays ignored.
        if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN)
            continue;
        struct sigaction handler{};
        handler.sa_handler = cleanUp;
        sigemptyset(&handler.sa_mask);
        for (int other : kCleanedUp)
            sigaddset(&handler.sa_mask, other);
        handler.sa_flags = SA_RESETHAND | SA_RESTART;
        sigaction(sig, &handler, nullptr);
    }
}
