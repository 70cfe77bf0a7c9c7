// Before any test of a binary that starts the daemon in listener mode: room for the inotify
// instance that each daemon makes to watch its senders file. fs.inotify.max_user_instances counts
// the instances of every process of this user; once they are used up, each daemon rightly logs
// "inotify_init1: too many open files" and every test that compares its log fails on that line.
// Then the binary ends with status 1 and the reason, before any test.
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <string>
#include <sys/inotify.h>
#include <unistd.h>
#include <vector>

#include "errtext.h"

namespace {

// The daemons that one test runs at once (three at most) and one more. Kept small, since the
// binaries of a parallel run probe at about the same moment.
constexpr size_t kRoom = 4;

class InotifyRoom : public ::testing::Environment {
public:
    void SetUp() override
    {
        std::vector<int> made;
        int err = 0;
        while (made.size() < kRoom) {
            int fd = inotify_init1(IN_CLOEXEC);
            if (fd < 0) {
                err = errno;
                break;
            }
            made.push_back(fd);
        }
        for (int fd : made)
            close(fd);
        if (made.size() == kRoom)
            return;
        std::string limit;
        std::ifstream("/proc/sys/fs/inotify/max_user_instances") >> limit;
        // Ended here rather than failed: after a failed set-up GoogleTest marks every test
        // skipped, and CTest reports a run whose output says so as skipped, not failed.
        std::cerr << "inotify instances are used up: this user can make " << made.size() << " more, and the tests need "
                  << kRoom << " (inotify_init1: " << errorText(err) << "). fs.inotify.max_user_instances is " << limit
                  << ", for all the processes of this user together; end those that hold them (ls -l /proc/*/fd | "
                     "grep inotify), or raise the limit (sysctl fs.inotify.max_user_instances=N)\n";
        std::exit(1);
    }
};

const ::testing::Environment* const registered = ::testing::AddGlobalTestEnvironment(new InotifyRoom);

}  // namespace
