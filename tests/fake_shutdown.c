/* A stand-in for the host's shutdown utility. It appends what it was given (the file run,
 * argument vector, environment, open descriptors, signal state) to the file named by FAKE_SHUTDOWN_RECORD, then
 * sleeps, kills itself or exits as FAKE_SHUTDOWN_SLEEP_MS, FAKE_SHUTDOWN_SIGNAL and
 * FAKE_SHUTDOWN_EXIT say. */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* Collects a description of its own process as "key value" lines in one buffer, appends that to
   the record file, and only then sleeps, raises a signal or exits. The state is read before the
   record file is opened and before any signal setting is changed, so the record shows what was
   inherited. Because it is written before the pause, a reader can see the run while the process
   still sleeps. */
extern char** environ;

static char record[65536];
static size_t used;

static void put(const char* key, const char* value)
{
    /* snprintf returns the length the whole line needs. A line that does not fit leaves `used`
       unchanged, so it is left out entirely instead of being recorded in part. */
    int n = snprintf(record + used, sizeof record - used, "%s %s\n", key, value);
    if (n > 0 && (size_t)n < sizeof record - used)
        used += (size_t)n;
}

static void putDescriptors(void)
{
    DIR* dir = opendir("/proc/self/fd");
    if (dir == NULL)
        return;
    struct dirent* entry;
    while ((entry = readdir(dir)) != NULL) {
        /* The descriptor that opendir opened for this listing is not an inherited one. */
        if (entry->d_name[0] == '.' || atoi(entry->d_name) == dirfd(dir))
            continue;
        char target[256], line[300];
        ssize_t n = readlinkat(dirfd(dir), entry->d_name, target, sizeof target - 1);
        /* readlinkat adds no terminating NUL; a failed read leaves an empty target. */
        target[n < 0 ? 0 : n] = '\0';
        snprintf(line, sizeof line, "%.16s %s", entry->d_name, target);
        put("fd", line);
    }
    closedir(dir);
}

/* From the kernel's view in /proc: glibc's sigaction refuses its own internal signals (32 and
 * 33), so asking glibc would never show them ignored. */
static void putSignalMask(const char* field, const char* key)
{
    FILE* status = fopen("/proc/self/status", "re");
    if (status == NULL)
        return;
    char line[256];
    size_t length = strlen(field);
    while (fgets(line, sizeof line, status) != NULL) {
        /* The colon must follow directly, so a longer field name with the same beginning does not
           match. */
        if (strncmp(line, field, length) != 0 || line[length] != ':')
            continue;
        unsigned long long mask = strtoull(line + length + 1, NULL, 16);
        /* Bit 0 stands for signal 1: a mask of 4001 hex has bits 0 and 14 set and gives signals 1
           and 15. */
        for (int sig = 1; sig <= 64; ++sig) {
            char number[16];
            snprintf(number, sizeof number, "%d", sig);
            if (mask >> (sig - 1) & 1)
                put(key, number);
        }
    }
    fclose(status);
}

int main(int argc, char* argv[])
{
    char pid[32];
    snprintf(pid, sizeof pid, "%d", (int)getpid());
    put("pid", pid);
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    exe[n < 0 ? 0 : n] = '\0';
    put("exe", exe);
    for (int i = 0; i < argc; ++i)
        put("arg", argv[i]);
    for (char** entry = environ; *entry != NULL; ++entry)
        put("env", *entry);
    putDescriptors();
    putSignalMask("SigIgn", "ignored");
    putSignalMask("SigBlk", "blocked");
    put("end", "");

    const char* file = getenv("FAKE_SHUTDOWN_RECORD");
    if (file != NULL) {
        /* Appending keeps the records of earlier runs, so a test can count them. */
        int fd = open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ssize_t ignored = write(fd, record, used);
            (void)ignored;
            close(fd);
        }
    }

    const char* sleepMs = getenv("FAKE_SHUTDOWN_SLEEP_MS");
    if (sleepMs != NULL) {
        long ms = atol(sleepMs);
        struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
        /* An interrupted nanosleep stores the time left in `pause`, and the loop sleeps on for
           just that; 700 ms starts as {0, 700000000}. */
        while (nanosleep(&pause, &pause) != 0) {
        }
    }
    const char* sig = getenv("FAKE_SHUTDOWN_SIGNAL");
    if (sig != NULL) {
        int number = atoi(sig);
        /* An ignored or blocked state survives exec and would keep raise from ending the process,
           so both are undone first. */
        signal(number, SIG_DFL);
        sigset_t unblock;
        sigemptyset(&unblock);
        sigaddset(&unblock, number);
        sigprocmask(SIG_UNBLOCK, &unblock, NULL);
        raise(number);
    }
    /* Also reached after raise when the signal's default action does not end the process. */
    const char* status = getenv("FAKE_SHUTDOWN_EXIT");
    return status != NULL ? atoi(status) : 0;
}
