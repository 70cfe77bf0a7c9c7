// A host where no inotify watch can be had, for the daemon under test: preloaded with
// LD_PRELOAD, it makes inotify_init1(2) fail with EMFILE, as it does once the user's instances
// are all taken. The daemon then looks at the senders file's path on a timer instead.
#include <errno.h>
#include <sys/inotify.h>

int inotify_init1(int flags)
{
    (void)flags;
    errno = EMFILE;
    return -1;
}
