// Program lookup on the search path, and the child process that runs the program.
#include "process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unordered_set>

#include "errtext.h"

namespace process {

namespace {

// What the process received at start and hands on to every child.
struct StartState {
    std::vector<char*> environment{nullptr};
    sigset_t mask{};
    sigset_t defaults{};  // every signal, less SIGHUP and SIGINT where they were ignored
};

StartState& startState()
{
    static StartState state;
    return state;
}

bool ignored(int sig)
{
    struct sigaction action {};
    return sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
}

std::string_view entryName(std::string_view entry)
{
    return entry.substr(0, entry.find('='));
}

// The child's standard streams on the null device; our copies close when this goes.
struct NullStreams {
    int fds[3] = {-1, -1, -1};
    ~NullStreams()
    {
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
    }
};

Result<pid_t> spawn(const std::string& file, const char* const argv[], const NullStreams& streams)
{
    const StartState& state = startState();
    std::string failure = "fork/exec " + file + ": ";
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    // posix_spawn and its helpers return the error number; they do not set errno.
    int err = posix_spawn_file_actions_init(&actions);
    if (err != 0)
        return Failure{failure + errorText(err)};
    err = posix_spawnattr_init(&attr);
    if (err != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return Failure{failure + errorText(err)};
    }
    for (int stream = 0; stream < 3 && err == 0; ++stream)
        err = posix_spawn_file_actions_adddup2(&actions, streams.fds[stream], stream);
    if (err == 0)
        err = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    if (err == 0)
        err = posix_spawnattr_setsigdefault(&attr, &state.defaults);
    if (err == 0)
        err = posix_spawnattr_setsigmask(&attr, &state.mask);
    pid_t pid = -1;
    // glibc's posix_spawn returns only once the child has executed the file or failed to, and
    // reaps a child that failed; unlike posix_spawnp it never retries a refused file with a shell.
    if (err == 0)
        err = posix_spawn(&pid, file.c_str(), &actions, &attr, const_cast<char* const*>(argv),
                          state.environment.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0)
        return Failure{failure + errorText(err)};
    return pid;
}

Result<pid_t> start(const std::string& file, const char* const argv[])
{
    NullStreams streams;
    const int flags[3] = {O_RDONLY, O_WRONLY, O_WRONLY};
    for (int stream = 0; stream < 3; ++stream) {
        streams.fds[stream] = open("/dev/null", flags[stream] | O_CLOEXEC);
        if (streams.fds[stream] < 0)
            return Failure{"open /dev/null: " + errorText(errno)};
    }
    return spawn(file, argv, streams);
}

}  // namespace

void recordStartState(char* const envp[])
{
    StartState& state = startState();
    state.environment = childEnvironment(envp);
    sigprocmask(SIG_SETMASK, nullptr, &state.mask);
    // Every bit set, not sigfillset: that leaves out glibc's two internal signals (32 and 33),
    // and posix_spawn sets a signal missing from this set to SIG_IGN in the child, where the
    // ignore survives exec.
    std::memset(&state.defaults, 0xff, sizeof state.defaults);
    for (int sig : {SIGHUP, SIGINT})
        if (ignored(sig))
            sigdelset(&state.defaults, sig);
}

std::vector<char*> childEnvironment(char* const envp[])
{
    std::vector<char*> kept;
    // A set of the names seen, so that a large environment costs linear time, not quadratic.
    std::unordered_set<std::string_view> seen;
    for (char* const* entry = envp; entry != nullptr && *entry != nullptr; ++entry) {
        if (**entry != '\0' && seen.insert(entryName(*entry)).second)
            kept.push_back(*entry);
    }
    kept.push_back(nullptr);
    return kept;
}

std::string cleanPath(std::string_view path)
{
    // realpath(3) resolves symbolic links; this must not, so the clean-up is done here.
    bool rooted = path.starts_with('/');
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        size_t slash = path.find('/');
        std::string_view part = path.substr(0, slash);
        path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
        if (part.empty() || part == ".")
            continue;
        if (part == ".." && !parts.empty() && parts.back() != "..")
            parts.pop_back();
        else if (part == ".." && rooted)
            continue;  // "/.." is "/"
        else
            parts.push_back(part);
    }
    std::string out = rooted ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0)
            out += '/';
        out += parts[i];
    }
    return out.empty() ? "." : out;
}

Result<std::string> lookPath(std::string_view name, const char* path)
{
    std::string prefix = "exec: \"" + std::string(name) + "\": ";
    std::string_view dirs = path == nullptr ? "" : path;
    // An empty PATH searches nothing, while an empty element of a longer PATH is the working directory.
    for (size_t start = 0; !dirs.empty() && start <= dirs.size();) {
        size_t colon = dirs.find(':', start);
        size_t end = colon == std::string_view::npos ? dirs.size() : colon;
        std::string_view dir = dirs.substr(start, end - start);
        start = end + 1;

        std::string candidate = cleanPath(std::string(dir.empty() ? "." : dir) + "/" + std::string(name));
        struct stat st {};
        if (stat(candidate.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
            continue;
        if (faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) != 0)
            continue;
        if (!candidate.starts_with('/'))
            return Failure{prefix + "cannot run executable found relative to current directory"};
        return candidate;
    }
    return Failure{prefix + "executable file not found in $PATH"};
}

std::string waitStatusText(int status)
{
    if (WIFEXITED(status))
        return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "signal: " + signalText(WTERMSIG(status)) + (WCOREDUMP(status) ? " (core dumped)" : "");
    return "wait status " + std::to_string(status);  // not reached: stops are not waited for
}

Status run(const std::string& file, const char* const argv[])
{
    Result<pid_t> child = start(file, argv);
    if (!child.ok())
        return Failure{child.failure()};
    int status = 0;
    while (waitpid(child.value(), &status, 0) < 0) {
        if (errno != EINTR)
            return Failure{"wait: " + errorText(errno)};
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return std::nullopt;
    return Failure{waitStatusText(status)};
}

}  // namespace process
