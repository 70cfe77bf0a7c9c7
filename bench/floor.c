/* The benchmark's floor: the least a UDP listener on port 8822 can do for each datagram and
 * still give the same output as udp-powerd for an unknown word from a permitted sender: one
 * blocking receive into a 1024-byte buffer, the console line in one write, the time-stamped
 * entry in one write. Nothing else: no sender check, no command table, no failure handling.
 * With an argument it writes the entry for that word and exits, like one-shot mode. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static const char kReceived[] = "收到来自 ";
static const char kCommand[] = " 的指令: ";
static const char kUnknown[] = "未知指令: ";

static char* put(char* out, const void* bytes, size_t n)
{
    memcpy(out, bytes, n);
    return out + n;
}

static char* put2(char* out, int value)
{
    out[0] = (char)('0' + value / 10 % 10);
    out[1] = (char)('0' + value % 10);
    return out + 2;
}

static char* putPort(char* out, unsigned port)
{
    char digits[5];
    int n = 0;
    do {
        digits[n++] = (char)('0' + port % 10);
        port /= 10;
    } while (port != 0);
    while (n > 0)
        *out++ = digits[--n];
    return out;
}

static int isBlank(unsigned char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

/* The diagnostic entry for an unknown word: local time stamp, blank, message, line feed. */
static void entry(const char* text, size_t n)
{
    while (n > 0 && isBlank((unsigned char)text[0])) {
        ++text;
        --n;
    }
    while (n > 0 && isBlank((unsigned char)text[n - 1]))
        --n;

    char line[32 + sizeof kUnknown + 1024 + 1];
    if (n > 1024)
        n = 1024;
    time_t now = time(NULL);
    struct tm tm;
    localtime_r(&now, &tm);
    char* p = line;
    p = put2(p, (tm.tm_year + 1900) / 100);
    p = put2(p, tm.tm_year % 100);
    *p++ = '/';
    p = put2(p, tm.tm_mon + 1);
    *p++ = '/';
    p = put2(p, tm.tm_mday);
    *p++ = ' ';
    p = put2(p, tm.tm_hour);
    *p++ = ':';
    p = put2(p, tm.tm_min);
    *p++ = ':';
    p = put2(p, tm.tm_sec);
    *p++ = ' ';
    p = put(p, kUnknown, sizeof kUnknown - 1);
    p = put(p, text, n);
    *p++ = '\n';
    (void)!write(STDERR_FILENO, line, (size_t)(p - line));
}

int main(int argc, char* argv[])
{
    if (argc > 1) {
        entry(argv[1], strlen(argv[1]));
        return 0;
    }

    int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    struct sockaddr_in6 local = {.sin6_family = AF_INET6, .sin6_port = htons(8822)};
    if (fd < 0 || bind(fd, (struct sockaddr*)&local, sizeof local) != 0)
        return 1;

    char buffer[1024];
    char line[sizeof kReceived + INET6_ADDRSTRLEN + 8 + sizeof kCommand + sizeof buffer + 1];
    for (;;) {
        struct sockaddr_in6 from;
        socklen_t length = sizeof from;
        ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0, (struct sockaddr*)&from, &length);
        if (n < 0)
            continue;

        char* p = put(line, kReceived, sizeof kReceived - 1);
        if (IN6_IS_ADDR_V4MAPPED(&from.sin6_addr)) {
            inet_ntop(AF_INET, &from.sin6_addr.s6_addr[12], p, INET_ADDRSTRLEN);
            p += strlen(p);
        } else {
            *p++ = '[';
            inet_ntop(AF_INET6, &from.sin6_addr, p, INET6_ADDRSTRLEN);
            p += strlen(p);
            *p++ = ']';
        }
        *p++ = ':';
        p = putPort(p, ntohs(from.sin6_port));
        p = put(p, kCommand, sizeof kCommand - 1);
        p = put(p, buffer, (size_t)n);
        *p++ = '\n';
        (void)!write(STDOUT_FILENO, line, (size_t)(p - line));
        entry(buffer, (size_t)n);
    }
}
