// The SSH signature of a command line, made by OpenSSH's ssh-keygen.
#include "sign.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "errtext.h"
#include "process.h"

namespace {

constexpr const char* kProgram = "ssh-keygen";
constexpr std::string_view kHeader = "-----BEGIN SSH SIGNATURE-----\n";
constexpr std::string_view kFooter = "-----END SSH SIGNATURE-----\n";
// Far more than any signature (an Ed25519 one is 302 bytes); only a bound on what is kept.
constexpr size_t kMostOutput = 65536;

// Both ends of a pipe, born close-on-exec; whatever is still open closes when this goes.
struct Pipe {
    int read = -1;
    int write = -1;
    ~Pipe()
    {
        closeRead();
        closeWrite();
    }
    void closeRead()
    {
        if (read >= 0)
            close(read);
        read = -1;
    }
    void closeWrite()
    {
        if (write >= 0)
            close(write);
        write = -1;
    }
};

Status openPipe(Pipe& pipe)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return Failure{std::string("pipe: ") + errorText(errno)};
    pipe.read = fds[0];
    pipe.write = fds[1];
    return std::nullopt;
}

// Starts ssh-keygen with `input` as its standard input and `output` as its standard output; the
// rest it inherits. posix_spawnp, not the daemon's own lookup: this is a user's tool, and the
// user's PATH chooses the ssh-keygen, as git's signing does.
Result<pid_t> start(const char* const argv[], int input, int output)
{
    std::string failure = std::string("run ") + kProgram + ": ";
    posix_spawn_file_actions_t actions;
    // posix_spawn and its helpers return the error number; they do not set errno.
    int err = posix_spawn_file_actions_init(&actions);
    if (err != 0)
        return Failure{failure + errorText(err)};
    err = posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
    if (err == 0)
        err = posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
    pid_t pid = -1;
    if (err == 0)
        err = posix_spawnp(&pid, kProgram, &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0)
        return Failure{failure + errorText(err)};
    return pid;
}

// All that `fd` gives until its end, up to a little more than kMostOutput bytes.
Result<std::string> readAll(int fd)
{
    std::string text;
    char buffer[4096];
    while (text.size() <= kMostOutput) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Failure{std::string("read from ") + kProgram + ": " + errorText(errno)};
        if (n == 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

Status waitFor(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return Failure{std::string("wait for ") + kProgram + ": " + errorText(errno)};
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return std::nullopt;
    return Failure{std::string(kProgram) + ": " + process::waitStatusText(status)};
}

}  // namespace

Result<std::string> sshSign(std::string_view message, std::string_view nameSpace, const std::string& key)
{
    // The message goes into the pipe before ssh-keygen starts: no more than the pipe holds at
    // once, it cannot block, and no SIGPIPE can come from a child that ends without reading it.
    if (message.size() > PIPE_BUF)
        return Failure{"a message of " + std::to_string(message.size()) + " bytes is too long to sign"};
    Pipe input, output;
    if (Status failed = openPipe(input))
        return *failed;
    if (Status failed = openPipe(output))
        return *failed;
    ssize_t written;
    while ((written = write(input.write, message.data(), message.size())) < 0 && errno == EINTR) {
    }
    if (written != static_cast<ssize_t>(message.size()))
        return Failure{std::string("write to ") + kProgram + ": " + errorText(written < 0 ? errno : EIO)};
    input.closeWrite();

    std::string space(nameSpace);
    const char* argv[] = {kProgram, "-Y", "sign", "-n", space.c_str(), "-f", key.c_str(), nullptr};
    Result<pid_t> child = start(argv, input.read, output.write);
    if (!child.ok())
        return Failure{child.failure()};
    // Only the child's copy of the writing end is left, so the output ends when the child does.
    input.closeRead();
    output.closeWrite();
    Result<std::string> armor = readAll(output.read);
    // A child still writing after all that was kept gets SIGPIPE, so the wait below ends.
    output.closeRead();
    if (Status failed = waitFor(child.value()))
        return *failed;
    if (!armor.ok())
        return armor;
    const std::string& text = armor.value();
    if (text.size() > kMostOutput || !text.starts_with(kHeader) || !text.ends_with(kFooter))
        return Failure{std::string(kProgram) + ": its output is not an SSH signature"};
    return armor;
}
