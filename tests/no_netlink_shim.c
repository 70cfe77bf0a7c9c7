// A sandbox without netlink, for the daemon under test: preloaded with LD_PRELOAD, it makes
// socket(2) fail with EAFNOSUPPORT for AF_NETLINK, as systemd's RestrictAddressFamilies= does
// for a family not listed, and leaves every other family to the C library.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stddef.h>
#include <sys/socket.h>

int socket(int domain, int type, int protocol)
{
    static int (*next)(int, int, int);
    if (domain == AF_NETLINK) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    if (next == NULL)
        *(void**)&next = dlsym(RTLD_NEXT, "socket");  // POSIX's way round ISO C's cast rule
    return next(domain, type, protocol);
}
