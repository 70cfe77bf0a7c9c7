// The console (standard output) and the diagnostic log (standard error).
#include "output.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

#include "timezone.h"

// Everything printed here ends in writeAll, which repeats write(2) until the text is out, and
// gives up without a report on an error it cannot wait out. consoleLine and logEntry first build
// the whole line in memory and pass it on in one piece. logEntry puts the time zone in place,
// formats the time with timeStamp and appends the message; logFatal does the same and then ends
// the process.
void writeAll(int fd, std::string_view text)
{
    while (!text.empty()) {
        ssize_t n = write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Non-blocking because whoever shares the descriptor made it so: wait for room
            // rather than drop the rest.
            pollfd writable{fd, POLLOUT, 0};
            // There is no time limit. A hang-up or error on the descriptor also ends the wait, and
            // the next write then reports it.
            if (poll(&writable, 1, -1) >= 0 || errno == EINTR)
                continue;
            return;
        }
        if (n <= 0)
            return;
        // write may take only part of the text; the loop goes on with the rest.
        text.remove_prefix(static_cast<size_t>(n));
    }
}

// %s and %v are alike: each takes the next argument. Once the arguments run out, a placeholder is
// copied as it stands; surplus arguments are dropped. Inserted text is not scanned again, so a
// "%s" inside an argument stays literal.
std::string fill(std::string_view format, std::initializer_list<std::string_view> args)
{
    std::string out;
    size_t size = format.size();
    for (std::string_view arg : args)
        size += arg.size();
    out.reserve(size);
    auto next = args.begin();
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && i + 1 < format.size() && (format[i + 1] == 's' || format[i + 1] == 'v') &&
            next != args.end()) {
            out += *next++;
            ++i;
        } else {
            out += format[i];
        }
    }
    return out;
}

void consoleLine(std::string_view text)
{
    std::string line;
    line.reserve(text.size() + 1);
    line += text;
    line += '\n';
    writeAll(STDOUT_FILENO, line);
}

void consoleWrite(std::string_view notice)
{
    writeAll(STDOUT_FILENO, notice);
}

namespace {

// Writes the last two digits of a non-negative value: 7 gives "07".
void put2(std::string& out, int value)
{
    out += static_cast<char>('0' + value / 10 % 10);
    out += static_cast<char>('0' + value % 10);
}

}  // namespace

std::string timeStamp(const std::tm& tm)
{
    std::string out;
    int year = tm.tm_year + 1900;
    // Four digits come from two halves, 2024 as 20 and 24; put2 would lose digits of any year
    // outside this range.
    if (year >= 0 && year <= 9999) {
        put2(out, year / 100);
        put2(out, year % 100);
    } else {
        out += std::to_string(year);
    }
    out += '/';
    put2(out, tm.tm_mon + 1);
    out += '/';
    put2(out, tm.tm_mday);
    out += ' ';
    put2(out, tm.tm_hour);
    out += ':';
    put2(out, tm.tm_min);
    out += ':';
    put2(out, tm.tm_sec);
    return out;
}

void logEntry(std::string_view message)
{
    // Must come before localtime_r, which is not required to read TZ itself.
    useLocalTimeZone();
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);

    std::string entry = timeStamp(tm);
    entry.reserve(entry.size() + 2 + message.size());
    entry += ' ';
    entry += message;
    if (!message.ends_with('\n'))
        entry += '\n';
    // One thread writes every entry, so a single write(2) keeps each entry whole without a lock.
    writeAll(STDERR_FILENO, entry);
}

void logFatal(std::string_view message)
{
    logEntry(message);
    // _exit runs no exit handlers and flushes no stdio buffers; the entry is already out through
    // write(2).
    _exit(1);
}
