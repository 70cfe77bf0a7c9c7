// OpenSSH's client tools (ssh-keygen, ssh-add), run as the user runs them, and the files they work on.
#include "tool.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "errtext.h"

namespace {

// Far more than anything these tools print here; only a bound on what is kept.
constexpr size_t kMostOutput = 65536;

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
    // posix_spawnp, not the daemon's own lookup: these are the user's tools, found on the user's
    // PATH, as git's signing finds them.
    if (err == 0)
        err = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0)
        return Failure{failure + errorText(err)};

    // Only the child's copy of the writing end is left, so the output ends when the child does.
    writeEnd.reset();
    ToolRun run;
    run.output = drain(readEnd.fd);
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
    // Only the flat files that this program wrote are in it.
    if (DIR* dir = opendir(path_.c_str())) {
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..")
                unlink((path_ + "/" + name).c_str());
        }
        closedir(dir);
    }
    rmdir(path_.c_str());
}

Status ScratchDir::make()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/udp-powerd-send.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        return Failure{"mkdtemp " + pattern + ": " + errorText(errno)};
    path_ = pattern;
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
