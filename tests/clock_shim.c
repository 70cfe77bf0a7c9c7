// A wall clock that a test sets, for the daemon under test: preloaded with LD_PRELOAD, it makes
// time(2), gettimeofday(2) and clock_gettime(CLOCK_REALTIME) read the file named by FAKE_CLOCK
// at every call. "@T" there is the time T, fixed; "+N" or "-N" is the real time moved by N
// seconds; a missing or empty file is the real time. So a test can date a daemon's start, or
// restart it in the same second as a command, without sleeping.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static int realClock(clockid_t id, struct timespec* ts)
{
    static int (*next)(clockid_t, struct timespec*);
    if (next == NULL)
        *(void**)&next = dlsym(RTLD_NEXT, "clock_gettime");  // POSIX's way round ISO C's cast rule
    return next(id, ts);
}

// The real time moved as the file says; the fraction of a second is kept from the real clock.
static int fakeClock(struct timespec* ts)
{
    if (realClock(CLOCK_REALTIME, ts) != 0)
        return -1;
    const char* file = getenv("FAKE_CLOCK");
    int fd = file == NULL ? -1 : open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char text[32];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 1)
        return 0;
    text[n] = '\0';
    long long value = strtoll(text + 1, NULL, 10);
    if (text[0] == '@')
        ts->tv_sec = (time_t)value;
    else if (text[0] == '+')
        ts->tv_sec += (time_t)value;
    else if (text[0] == '-')
        ts->tv_sec -= (time_t)value;
    return 0;
}

// The monotonic clocks, when FAKE_MONOTONIC names a file: "@MS" there is the time MS
// milliseconds, fixed, so a test decides when a delay of the daemon's has passed; a missing or
// empty file is the real time.
static int fakeMonotonic(clockid_t id, struct timespec* ts)
{
    const char* file = getenv("FAKE_MONOTONIC");
    int fd = file == NULL ? -1 : open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return realClock(id, ts);
    char text[32];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 1 || text[0] != '@')
        return realClock(id, ts);
    text[n] = '\0';
    long long ms = strtoll(text + 1, NULL, 10);
    ts->tv_sec = (time_t)(ms / 1000);
    ts->tv_nsec = (long)(ms % 1000) * 1000000;
    return 0;
}

int clock_gettime(clockid_t id, struct timespec* ts)
{
    if (id == CLOCK_MONOTONIC || id == CLOCK_MONOTONIC_COARSE || id == CLOCK_MONOTONIC_RAW || id == CLOCK_BOOTTIME)
        return fakeMonotonic(id, ts);
    if (id != CLOCK_REALTIME)
        return realClock(id, ts);
    return fakeClock(ts);
}

time_t time(time_t* out)
{
    struct timespec ts;
    if (fakeClock(&ts) != 0)
        return (time_t)-1;
    if (out != NULL)
        *out = ts.tv_sec;
    return ts.tv_sec;
}

int gettimeofday(struct timeval* tv, void* zone)
{
    (void)zone;
    struct timespec ts;
    if (fakeClock(&ts) != 0)
        return -1;
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
    return 0;
}
