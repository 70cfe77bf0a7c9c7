// The program's entry: start-up of the process, then one-shot mode or the listener.
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "command.h"
#include "listener.h"
#include "process.h"

namespace {

// Start-up, before anything else: standard streams that are closed go to the null device, the
// child's inheritance is recorded, and the signal policy is set. SIGTERM and SIGPIPE get their
// default action even if they came ignored, so a termination signal or a vanished reader ends
// the process; SIGHUP and SIGINT keep what they inherited. All four are unblocked here, while
// the child gets the mask the process started with. SIGCHLD gets its default action too: an
// inherited ignore would let the kernel reap the utility, and its exit status would be lost.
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
    signal(SIGCHLD, SIG_DFL);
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
