// Boot test: a local user's program that tries to take UDP port 8822, every way an unprivileged
// socket can: IPv4 and IPv6, the unspecified and the loopback address, IPv6-only or not, plain
// and with SO_REUSEADDR, SO_REUSEPORT or both. Built static on the host, run in the container.
//   port-grabber once          one round; exit status 0 when every way got the port
//   port-grabber loop SECONDS  rounds until SIGTERM or SECONDS pass, each bind released at once
//   port-grabber hold          binds [::]:8822 (IPv4 too, no reuse) and keeps it until SIGTERM
// Prints "got WAY" for each bind that succeeded, and at the end "rounds N, got M".
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t stopping;

static void onTerm(int sig)
{
    (void)sig;
    stopping = 1;
}

static void say(const char* text)
{
    size_t left = strlen(text);
    while (left > 0) {
        ssize_t n = write(STDOUT_FILENO, text, left);
        if (n <= 0)
            return;
        text += n;
        left -= (size_t)n;
    }
}

struct Way {
    int family;
    const char* address;
    int v6only;  // -1: left as it is
};

static const struct Way kWays[] = {
    {AF_INET, "0.0.0.0", -1}, {AF_INET, "127.0.0.1", -1}, {AF_INET6, "::", 0},
    {AF_INET6, "::", 1},      {AF_INET6, "::1", 1},
};
static const int kReuse[] = {0, SO_REUSEADDR, SO_REUSEPORT, -1};  // -1: both

// Whether this way binds the port; released at once.
static int grab(const struct Way* way, int reuse)
{
    int fd = socket(way->family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    int on = 1;
    if (reuse == SO_REUSEADDR || reuse == -1)
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (reuse == SO_REUSEPORT || reuse == -1)
        setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    if (way->v6only >= 0)
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &way->v6only, sizeof way->v6only);
    struct sockaddr_storage address;
    memset(&address, 0, sizeof address);
    socklen_t length;
    if (way->family == AF_INET) {
        struct sockaddr_in* in = (struct sockaddr_in*)&address;
        in->sin_family = AF_INET;
        in->sin_port = htons(8822);
        inet_pton(AF_INET, way->address, &in->sin_addr);
        length = sizeof *in;
    } else {
        struct sockaddr_in6* in6 = (struct sockaddr_in6*)&address;
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(8822);
        inet_pton(AF_INET6, way->address, &in6->sin6_addr);
        length = sizeof *in6;
    }
    int got = bind(fd, (struct sockaddr*)&address, length) == 0;
    close(fd);
    return got;
}

// The port held, as a process that got it first holds it.
static int hold(void)
{
    int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    struct sockaddr_in6 in6;
    memset(&in6, 0, sizeof in6);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(8822);
    if (bind(fd, (struct sockaddr*)&in6, sizeof in6) != 0) {
        say("not held\n");
        return 1;
    }
    say("holding\n");
    while (!stopping)
        pause();
    return 0;
}

int main(int argc, char* argv[])
{
    int loop = argc == 3 && strcmp(argv[1], "loop") == 0;
    int holding = argc == 2 && strcmp(argv[1], "hold") == 0;
    if (!loop && !holding && !(argc == 2 && strcmp(argv[1], "once") == 0)) {
        say("usage: port-grabber once | port-grabber loop SECONDS | port-grabber hold\n");
        return 2;
    }
    struct sigaction term;
    memset(&term, 0, sizeof term);
    term.sa_handler = onTerm;  // no SA_RESTART: pause returns
    sigaction(SIGTERM, &term, NULL);
    if (holding)
        return hold();
    time_t deadline = time(NULL) + (loop ? atoi(argv[2]) : 0);
    long rounds = 0, got = 0, ways = 0;
    char line[128];
    say("started\n");
    do {
        for (size_t w = 0; w < sizeof kWays / sizeof kWays[0]; ++w)
            for (size_t r = 0; r < sizeof kReuse / sizeof kReuse[0]; ++r) {
                ++ways;
                if (grab(&kWays[w], kReuse[r])) {
                    ++got;
                    snprintf(line, sizeof line, "got %s %s reuse %d v6only %d\n", kWays[w].family == AF_INET ? "IPv4" : "IPv6",
                             kWays[w].address, kReuse[r], kWays[w].v6only);
                    say(line);
                }
            }
        ++rounds;
    } while (loop && !stopping && time(NULL) < deadline);
    snprintf(line, sizeof line, "rounds %ld, got %ld\n", rounds, got);
    say(line);
    return got == ways ? 0 : 1;
}
