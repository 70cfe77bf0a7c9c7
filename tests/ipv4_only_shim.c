// A host without IPv6, for the daemon under test: preloaded with LD_PRELOAD, it makes socket(2)
// fail with EAFNOSUPPORT for AF_INET6, as a kernel without IPv6 does, and leaves every other
// family to the C library. The listener then takes its IPv4-only path.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stddef.h>
#include <sys/socket.h>

int socket(int domain, int type, int protocol)
{
    static int (*next)(int, int, int);
    if (domain == AF_INET6) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    if (next == NULL)
        *(void**)&next = dlsym(RTLD_NEXT, "socket");  // POSIX's way round ISO C's cast rule
    return next(domain, type, protocol);
}
