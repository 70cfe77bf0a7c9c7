/* The benchmark's measuring hand: starts a listener (udp-powerd or the floor) with its standard
 * output and error on pipes that it drains, and measures it. Prints "key=value" lines.
 *
 *   sender serve [options] -- PROGRAM ARGS...
 *       Waits until the program blocks in its receive wait, then sends datagrams from 127.0.0.1
 *       to port 8822 in batches, each batch waited for on the console, and ends the program
 *       with SIGTERM.
 *       --total N      datagrams in the timed closed loop (default 200000)
 *       --batch B      datagrams per batch (default 64)
 *       --warmup N     datagrams before the timed loop (default 0)
 *       --hwm-at N     read VmHWM once N timed datagrams are handled (default 0: never)
 *       --strace FILE  attach "strace -c -f -o FILE" after start-up (and the warm-up) and
 *                      detach after the loop
 *       --payload TEXT the datagram (default "hello\n")
 *       --payload-file FILE  the datagram is the bytes of FILE (a signed command, say); given
 *                      more than once (at most 32), the datagrams take the files in turn
 *       --log FILE     copy what the program writes on its diagnostic log to FILE
 *       --smaps PREFIX copy /proc/PID/smaps to PREFIX.ready, PREFIX.warm and PREFIX.end
 *       --timeout S    bound on the whole run in seconds (default 120)
 *       --await-entries  wait for each batch's entries too, so the queue runs empty after it
 *       --gap-us N     pause N microseconds after each batch
 *   sender startup REPS -- PROGRAM ARGS...
 *       Median time from the spawn to the first byte on the console, and to the first receive
 *       wait, over REPS runs.
 *   sender oneshot REPS -- PROGRAM ARGS...
 *       Median wall time of a run to its exit, over REPS runs.
 *
 * Every wait is bounded; the exit status is 0 when everything that was sent came back. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static double now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void die(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    fputs("sender: ", stderr);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    va_end(args);
    exit(2);
}

/* The program runs on the second core and this one on the first, so they do not take turns. */
static int twoCores(void)
{
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_ISSET(0, &set) && CPU_ISSET(1, &set);
}

static void pin(int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
}

struct child {
    pid_t pid;
    int out;  /* its console, or -1 */
    int err;  /* its diagnostic log, or -1 */
};

/* Starts argv with stdout and stderr on pipes (or /dev/null when `pipes` is 0). */
static struct child spawn(char* const argv[], int pipes)
{
    struct child c = {-1, -1, -1};
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    if (pipes && (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0))
        die("pipe: %s", strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (pipes) {
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    int rc = posix_spawn(&c.pid, argv[0], &actions, NULL, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        die("spawn %s: %s", argv[0], strerror(rc));
    if (pipes) {
        close(out[1]);
        close(err[1]);
        c.out = out[0];
        c.err = err[0];
        fcntl(c.out, F_SETFL, O_NONBLOCK);
        fcntl(c.err, F_SETFL, O_NONBLOCK);
    }
    return c;
}

static void onAlarm(int sig)
{
    (void)sig;  /* only interrupts the wait below */
}

static int finish(struct child* c, int sig)
{
    int status = 0;
    if (sig != 0)
        kill(c->pid, sig);
    /* Bounded: a program still there after 30 s is killed. */
    struct sigaction action = {.sa_handler = onAlarm};
    sigaction(SIGALRM, &action, NULL);
    alarm(30);
    if (waitpid(c->pid, &status, 0) != c->pid) {
        kill(c->pid, SIGKILL);
        waitpid(c->pid, &status, 0);
    }
    alarm(0);
    if (c->out >= 0)
        close(c->out);
    if (c->err >= 0)
        close(c->err);
    c->out = c->err = -1;
    return status;
}

/* The text of /proc/PID/FILE (its first SIZE-1 bytes), NUL-terminated; its length, or -1. */
static ssize_t readProc(pid_t pid, const char* file, char* text, size_t size)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/%s", (int)pid, file);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t n = read(fd, text, size - 1);
    close(fd);
    if (n <= 0)
        return -1;
    text[n] = '\0';
    return n;
}

/* Whether the process is blocked in a receive or readiness wait: its start-up is over. */
static int waiting(pid_t pid)
{
    char text[64];
    if (readProc(pid, "syscall", text, sizeof text) < 0)
        return 0;
    char* end;
    long nr = strtol(text, &end, 10);
    if (end == text)
        return 0;  /* "running" */
    static const long kWaits[] = {
#ifdef SYS_poll
        SYS_poll,
#endif
#ifdef SYS_epoll_wait
        SYS_epoll_wait,
#endif
#ifdef SYS_select
        SYS_select,
#endif
        SYS_ppoll, SYS_pselect6, SYS_epoll_pwait, SYS_recvfrom, SYS_recvmsg, SYS_recvmmsg,
    };
    for (size_t i = 0; i < sizeof kWaits / sizeof kWaits[0]; ++i)
        if (nr == kWaits[i])
            return 1;
    return 0;
}

static long statusField(pid_t pid, const char* name)
{
    char text[4096];
    if (readProc(pid, "status", text, sizeof text) < 0)
        return -1;
    size_t length = strlen(name);
    for (char* line = text; line != NULL && *line != '\0';) {
        if (strncmp(line, name, length) == 0 && line[length] == ':')
            return strtol(line + length + 1, NULL, 10);
        line = strchr(line, '\n');
        if (line != NULL)
            ++line;
    }
    return -1;
}

/* What came back on the two pipes: line feeds counted, bytes dropped. */
struct counts {
    long out;
    long err;
};

/* Where the diagnostic log is copied to (--log), or -1. */
static int logCopy = -1;

static long countLines(int fd, int* open, int copy)
{
    char buffer[65536];
    long lines = 0;
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            if (copy >= 0 && write(copy, buffer, (size_t)n) != n)
                die("--log: %s", strerror(errno));
            for (char* p = buffer; (p = memchr(p, '\n', (size_t)(buffer + n - p))) != NULL; ++p)
                ++lines;
            continue;
        }
        if (n == 0)
            *open = 0;
        return lines;
    }
}

/* Drains both pipes until the console has `out` lines and the log `err` (when err >= 0), or
 * the deadline passes. Returns 1 when the counts were reached. */
static int drainUntil(struct child* c, struct counts* got, long out, long err, double deadline)
{
    int outOpen = 1, errOpen = 1;
    while (got->out < out || (err >= 0 && got->err < err)) {
        double left = deadline - now();
        if (left <= 0 || (!outOpen && !errOpen))
            return 0;
        struct pollfd fds[2] = {{c->out, POLLIN, 0}, {c->err, POLLIN, 0}};
        int timeout = left > 1 ? 1000 : (int)(left * 1000) + 1;
        if (poll(fds, 2, timeout) < 0 && errno != EINTR)
            die("poll: %s", strerror(errno));
        if (fds[0].revents)
            got->out += countLines(c->out, &outOpen, -1);
        if (fds[1].revents)
            got->err += countLines(c->err, &errOpen, logCopy);
    }
    return 1;
}

static void drainNow(struct child* c, struct counts* got)
{
    int open = 1;
    got->out += countLines(c->out, &open, -1);
    got->err += countLines(c->err, &open, logCopy);
}

static int sendSocket(void)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    struct sockaddr_in from = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
    struct sockaddr_in to = {.sin_family = AF_INET, .sin_port = htons(8822),
                             .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
    if (fd < 0 || bind(fd, (struct sockaddr*)&from, sizeof from) != 0 ||
        connect(fd, (struct sockaddr*)&to, sizeof to) != 0)
        die("sending socket: %s", strerror(errno));
    return fd;
}

static int waitReady(struct child* c, struct counts* got, double seconds)
{
    double deadline = now() + seconds;
    while (now() < deadline) {
        if (waiting(c->pid)) {
            drainNow(c, got);
            return 1;
        }
        int status;
        if (waitpid(c->pid, &status, WNOHANG) == c->pid) {
            drainNow(c, got);  /* why it ended, for --log */
            c->pid = -1;
            return 0;
        }
        drainNow(c, got);
        usleep(200);
    }
    return 0;
}

/* Copies /proc/PID/smaps to PREFIX.SUFFIX, to see where resident memory lies. */
static void saveSmaps(pid_t pid, const char* prefix, const char* suffix)
{
    if (prefix == NULL)
        return;
    char path[64], target[4096], buffer[65536];
    snprintf(path, sizeof path, "/proc/%d/smaps", (int)pid);
    snprintf(target, sizeof target, "%s.%s", prefix, suffix);
    int in = open(path, O_RDONLY | O_CLOEXEC);
    int out = open(target, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ssize_t n;
    while (in >= 0 && out >= 0 && (n = read(in, buffer, sizeof buffer)) > 0)
        if (write(out, buffer, (size_t)n) != n)
            break;
    if (in >= 0)
        close(in);
    if (out >= 0)
        close(out);
}

/* CPU time the process has used, in nanoseconds: user and system, from the scheduler. Less
 * disturbed by other load on the machine than wall time. */
static long long cpuNs(pid_t pid)
{
    char text[128];
    if (readProc(pid, "schedstat", text, sizeof text) < 0)
        return -1;
    return strtoll(text, NULL, 10);
}

struct loop {
    long sent;
    long hwmAt;
    long hwm;
    long anon;
};

/* What is sent: one datagram, or several taken in turn. */
enum { kMostPayloads = 32 };
struct payloads {
    int count;
    int next;
    const char* data[kMostPayloads];
    size_t length[kMostPayloads];
};

/* Sends `total` datagrams in batches, each waited for on the console. */
static int closedLoop(struct child* c, int fd, struct counts* got, struct payloads* payloads, long perLine,
                      long total, long batch, int awaitEntries, long gapUs, struct loop* loop, double deadline)
{
    long done = 0;
    while (done < total) {
        long n = total - done < batch ? total - done : batch;
        for (long i = 0; i < n; ++i) {
            const char* payload = payloads->data[payloads->next];
            size_t length = payloads->length[payloads->next];
            if (++payloads->next == payloads->count)
                payloads->next = 0;
            if (send(fd, payload, length, 0) != (ssize_t)length)
                die("send: %s", strerror(errno));
        }
        long want = got->out + n * perLine;
        long entries = awaitEntries ? got->err + n : -1;
        /* A lost datagram would stall here; ten seconds without progress ends the run. */
        double stall = now() + 10;
        if (!drainUntil(c, got, want, entries, stall < deadline ? stall : deadline))
            return 0;
        done += n;
        loop->sent += n;
        if (gapUs > 0)
            usleep((useconds_t)gapUs);
        if (loop->hwmAt > 0 && loop->hwm < 0 && done >= loop->hwmAt) {
            loop->hwm = statusField(c->pid, "VmHWM");
            loop->anon = statusField(c->pid, "RssAnon");
        }
    }
    return 1;
}

static int serve(int argc, char* argv[])
{
    long total = 200000, batch = 64, warmup = 0;
    int awaitEntries = 0;
    long gapUs = 0;
    struct loop loop = {0, 0, -1, -1};
    const char* straceOut = NULL;
    const char* smaps = NULL;
    static char payloadFile[kMostPayloads][65536];
    struct payloads payloads = {1, 0, {"hello\n"}, {6}};
    int files = 0;
    const char* logFile = NULL;
    double timeout = 120;
    int i = 0;
    while (i < argc && strcmp(argv[i], "--") != 0) {
        if (strcmp(argv[i], "--await-entries") == 0) {
            awaitEntries = 1;
            ++i;
            continue;
        }
        if (i + 1 >= argc)
            die("%s needs a value", argv[i]);
        const char* v = argv[i + 1];
        if (strcmp(argv[i], "--total") == 0)
            total = atol(v);
        else if (strcmp(argv[i], "--batch") == 0)
            batch = atol(v);
        else if (strcmp(argv[i], "--warmup") == 0)
            warmup = atol(v);
        else if (strcmp(argv[i], "--hwm-at") == 0)
            loop.hwmAt = atol(v);
        else if (strcmp(argv[i], "--strace") == 0)
            straceOut = v;
        else if (strcmp(argv[i], "--gap-us") == 0)
            gapUs = atol(v);
        else if (strcmp(argv[i], "--smaps") == 0)
            smaps = v;
        else if (strcmp(argv[i], "--payload") == 0) {
            payloads.data[0] = v;
            payloads.length[0] = strlen(v);
        } else if (strcmp(argv[i], "--payload-file") == 0) {
            if (files == kMostPayloads)
                die("more than %d payload files", kMostPayloads);
            int in = open(v, O_RDONLY | O_CLOEXEC);
            ssize_t n = in < 0 ? -1 : read(in, payloadFile[files], sizeof payloadFile[files]);
            if (n <= 0 || (size_t)n >= sizeof payloadFile[files])
                die("--payload-file %s: %s", v, n < 0 ? strerror(errno) : "empty or too long");
            close(in);
            payloads.data[files] = payloadFile[files];
            payloads.length[files] = (size_t)n;
            payloads.count = ++files;
        } else if (strcmp(argv[i], "--log") == 0)
            logFile = v;
        else if (strcmp(argv[i], "--timeout") == 0)
            timeout = atof(v);
        else
            die("unknown option %s", argv[i]);
        i += 2;
    }
    if (i + 1 >= argc || batch <= 0)
        die("usage: sender serve [options] -- PROGRAM ARGS...");
    char** program = argv + i + 1;
    /* The console line shows the payload as it came, line feeds and all. */
    long perLine = 0;
    for (int f = 0; f < payloads.count; ++f) {
        long lines = 1;
        for (size_t k = 0; k < payloads.length[f]; ++k)
            lines += payloads.data[f][k] == '\n';
        if (f > 0 && lines != perLine)
            die("the payload files differ in their number of lines");
        perLine = lines;
    }
    if (logFile != NULL && (logCopy = open(logFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) < 0)
        die("--log %s: %s", logFile, strerror(errno));

    double deadline = now() + timeout;
    int pinned = twoCores();
    if (pinned)
        pin(1);
    struct child c = spawn(program, 1);
    if (pinned)
        pin(0);
    struct counts got = {0, 0};
    double start = now();
    if (!waitReady(&c, &got, timeout / 2))
        die("%s did not start listening", program[0]);
    printf("ready_s=%.6f\n", now() - start);
    printf("startup_lines=%ld\n", got.out);
    printf("rss_ready_kb=%ld\n", statusField(c.pid, "VmRSS"));
    printf("hwm_ready_kb=%ld\n", statusField(c.pid, "VmHWM"));
    printf("anon_ready_kb=%ld\n", statusField(c.pid, "RssAnon"));
    long entriesBefore = got.err;
    saveSmaps(c.pid, smaps, "ready");

    int fd = sendSocket();
    struct loop warm = {0, 0, -1, -1};
    if (warmup > 0 &&
        !closedLoop(&c, fd, &got, &payloads, perLine, warmup, batch, awaitEntries, gapUs, &warm, deadline))
        die("warm-up: console lines missing");
    if (warmup > 0) {
        printf("rss_warm_kb=%ld\n", statusField(c.pid, "VmRSS"));
        printf("hwm_warm_kb=%ld\n", statusField(c.pid, "VmHWM"));
        printf("anon_warm_kb=%ld\n", statusField(c.pid, "RssAnon"));
        saveSmaps(c.pid, smaps, "warm");
    }

    struct child tracer = {-1, -1, -1};
    if (straceOut != NULL) {
        char pid[16];
        snprintf(pid, sizeof pid, "%d", (int)c.pid);
        char* args[] = {"/usr/bin/strace", "-c", "-f", "-o", (char*)straceOut, "-p", pid, NULL};
        tracer = spawn(args, 0);
        double attach = now() + 10;
        while (statusField(c.pid, "TracerPid") <= 0 && now() < attach)
            usleep(1000);
        if (statusField(c.pid, "TracerPid") <= 0)
            die("strace did not attach");
        usleep(100000);  /* strace attaches each thread after the first one shows */
    }

    long long cpu0 = cpuNs(c.pid);
    double t0 = now();
    int ok = closedLoop(&c, fd, &got, &payloads, perLine, total, batch, awaitEntries, gapUs, &loop, deadline);
    double elapsed = now() - t0;
    long long cpu = cpuNs(c.pid) - cpu0;
    /* The last entry too, before strace lets go. */
    long expected = entriesBefore + warmup + total;
    if (ok)
        ok = drainUntil(&c, &got, got.out, expected, now() + 10);
    if (tracer.pid > 0) {
        /* strace writes its summary when interrupted, once detached, and then dies of SIGINT. */
        int status = finish(&tracer, SIGINT);
        if (!(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
            fprintf(stderr, "sender: strace ended with status %#x\n", status);
    }
    printf("handled=%ld\n", loop.sent);
    printf("seconds=%.6f\n", elapsed);
    printf("rate=%.0f\n", elapsed > 0 ? (double)loop.sent / elapsed : 0);
    if (loop.sent > 0 && cpu0 >= 0)
        printf("cpu_ns_per_datagram=%.0f\n", (double)cpu / (double)loop.sent);
    if (loop.hwmAt > 0) {
        printf("hwm_kb=%ld\n", loop.hwm);
        printf("anon_kb=%ld\n", loop.anon);
    }
    printf("hwm_end_kb=%ld\n", statusField(c.pid, "VmHWM"));
    printf("rss_end_kb=%ld\n", statusField(c.pid, "VmRSS"));
    printf("anon_end_kb=%ld\n", statusField(c.pid, "RssAnon"));
    printf("entries=%ld\n", got.err - entriesBefore);
    saveSmaps(c.pid, smaps, "end");
    close(fd);
    int status = finish(&c, SIGTERM);
    printf("exit_signal=%d\n", WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    fflush(stdout);
    if (!ok)
        die("%s: not everything came back (%ld console lines, %ld of %ld entries)", program[0], got.out,
            got.err, expected);
    return 0;
}

static int compare(const void* a, const void* b)
{
    double x = *(const double*)a, y = *(const double*)b;
    return x < y ? -1 : x > y;
}

static double median(double* values, int n)
{
    qsort(values, (size_t)n, sizeof *values, compare);
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

static int startup(int argc, char* argv[])
{
    if (argc < 3 || strcmp(argv[1], "--") != 0)
        die("usage: sender startup REPS -- PROGRAM ARGS...");
    int reps = atoi(argv[0]);
    if (reps <= 0 || reps > 1000)
        die("REPS out of range");
    double* first = calloc((size_t)reps, sizeof *first);
    double* ready = calloc((size_t)reps, sizeof *ready);
    int pinned = twoCores();
    int consoleSeen = 0;
    for (int r = 0; r < reps; ++r) {
        if (pinned)
            pin(1);
        double t0 = now();
        struct child c = spawn(argv + 2, 1);
        if (pinned)
            pin(0);
        first[r] = -1;
        /* Watched closely on the other core: the first console byte, then the receive wait. */
        double deadline = t0 + 10;
        while (now() < deadline) {
            if (first[r] < 0) {
                struct pollfd fd = {c.out, POLLIN, 0};
                if (poll(&fd, 1, 0) > 0) {
                    first[r] = now() - t0;
                    consoleSeen = 1;
                }
            }
            if (waiting(c.pid)) {
                ready[r] = now() - t0;
                break;
            }
        }
        if (now() >= deadline)
            die("%s did not start listening", argv[2]);
        if (first[r] < 0) {
            struct pollfd fd = {c.out, POLLIN, 0};
            if (poll(&fd, 1, 0) > 0)
                first[r] = ready[r];
        }
        finish(&c, SIGTERM);
    }
    if (consoleSeen)
        printf("first_line_ms=%.3f\n", median(first, reps) * 1000);
    printf("ready_ms=%.3f\n", median(ready, reps) * 1000);
    free(first);
    free(ready);
    return 0;
}

static int oneshot(int argc, char* argv[])
{
    if (argc < 3 || strcmp(argv[1], "--") != 0)
        die("usage: sender oneshot REPS -- PROGRAM ARGS...");
    int reps = atoi(argv[0]);
    if (reps <= 0 || reps > 10000)
        die("REPS out of range");
    double* wall = calloc((size_t)reps, sizeof *wall);
    int pinned = twoCores();
    for (int r = 0; r < reps; ++r) {
        if (pinned)
            pin(1);
        double t0 = now();
        struct child c = spawn(argv + 2, 0);
        if (pinned)
            pin(0);
        int status = finish(&c, 0);
        wall[r] = now() - t0;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            die("%s ended with status %#x", argv[2], status);
    }
    printf("oneshot_ms=%.3f\n", median(wall, reps) * 1000);
    free(wall);
    return 0;
}

int main(int argc, char* argv[])
{
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, NULL, _IOLBF, 0);
    if (argc >= 2 && strcmp(argv[1], "serve") == 0)
        return serve(argc - 2, argv + 2);
    if (argc >= 2 && strcmp(argv[1], "startup") == 0)
        return startup(argc - 2, argv + 2);
    if (argc >= 2 && strcmp(argv[1], "oneshot") == 0)
        return oneshot(argc - 2, argv + 2);
    die("usage: sender serve|startup|oneshot ...");
}
