// The program's entry and its command interpreter.
#include "main.h"

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "listener.h"
#include "output.h"
#include "power.h"
#include "process.h"
#include "trim.h"

namespace {

constexpr std::string_view kPowerOffFailed = "关机失败: %v\n";
constexpr std::string_view kRestartFailed = "重启失败: %v\n";
constexpr std::string_view kUnknownCommand = "未知指令: %s\n";

}  // namespace

void handleCommand(std::string_view text)
{
    std::string_view word = trimSpace(text);
    if (word == "stop" || word == "shutdown") {
        if (Status failure = power::shutdown())
            logEntry(kPowerOffFailed, {failure->text});
    } else if (word == "reboot") {
        if (Status failure = power::reboot())
            logEntry(kRestartFailed, {failure->text});
    } else {
        logEntry(kUnknownCommand, {word});
    }
}

// Built without an entry when the interpreter is linked into a test harness with its own.
#ifndef UDP_POWERD_NO_ENTRY
namespace {

// Start-up, before anything else: standard streams that are closed go to the null device, the
// child's inheritance is recorded, and the signal policy is set. SIGTERM and SIGPIPE get their
// default action even if they came ignored, so a termination signal or a vanished reader ends
// the process; SIGHUP and SIGINT keep what they inherited. All four are unblocked here, while
// the child gets the mask the process started with.
void prepareProcess()
{
    for (int fd = 0; fd <= 2; ++fd) {
        // The lowest free descriptor is fd itself, since those below it are open.
        if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) != fd)
            _exit(1);  // without the null device, later descriptors would land on 0 to 2
    }
    process::recordStartState(environ);

    signal(SIGTERM, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    sigset_t unblock;
    sigemptyset(&unblock);
    for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGPIPE})
        sigaddset(&unblock, sig);
    sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
}

}  // namespace

int main(int argc, char* argv[])
{
    prepareProcess();
    // One-shot mode takes the first argument and ignores the rest; with none, even with an
    // empty argument vector, the program listens.
    if (argc > 1) {
        handleCommand(argv[1]);
        return 0;
    }
    startUDPServer();
}
#endif
