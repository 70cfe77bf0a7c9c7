// The console (standard output) and the diagnostic log (standard error).
#include "output.h"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "timezone.h"

namespace {

// Calls `add` with the pieces of `format` filled with `args`: the text between placeholders and,
// in place of each "%s" or "%v", the next argument. A placeholder left without an argument stays.
template <class Add>
void cut(std::string_view format, std::initializer_list<std::string_view> args, Add add)
{
    auto next = args.begin();
    size_t at = 0;
    while (next != args.end() && (at = format.find('%', at)) != std::string_view::npos) {
        if (at + 1 < format.size() && (format[at + 1] == 's' || format[at + 1] == 'v')) {
            add(format.substr(0, at));
            add(*next++);
            format.remove_prefix(at + 2);
            at = 0;
        } else {
            ++at;
        }
    }
    add(format);
}

bool toJournal(int fd);

// A notice or entry as the pieces it is made of, handed over whole by one writev(2): the text
// is never copied together, so a datagram's notice and entry cost no allocation.
class Pieces {
public:
    void add(std::string_view piece)
    {
        if (!piece.empty() && count_ < kCapacity)
            iov_[count_++] = {const_cast<char*>(piece.data()), piece.size()};
    }

    // `format` filled with `args`; a format with more arguments than the pieces can hold is
    // joined first (no text of this program has that many).
    void addFilled(std::string_view format, std::initializer_list<std::string_view> args)
    {
        if (args.size() <= kMostArgs) {
            cut(format, args, [&](std::string_view piece) { add(piece); });
        } else {
            spill_ = fill(format, args);
            add(spill_);
        }
    }

    bool endsWith(char c) const
    {
        return count_ > 0 && static_cast<const char*>(iov_[count_ - 1].iov_base)[iov_[count_ - 1].iov_len - 1] == c;
    }

    void writeTo(int fd, Priority priority)
    {
        if (toJournal(fd)) [[unlikely]]
            writeToJournal(fd, priority);
        else
            writeTo(fd);
    }

    // Each line with its priority in front: the pieces are joined for that, which only a stream
    // that is the journal pays for. Kept out of line, so that the others' path stays as short.
    [[gnu::noinline, gnu::cold]] void writeToJournal(int fd, Priority priority)
    {
        std::string joined;
        for (int i = 0; i < count_; ++i)
            joined.append(static_cast<const char*>(iov_[i].iov_base), iov_[i].iov_len);
        Pieces prefixed;
        std::string lines = journalLines(joined, priority);
        prefixed.add(lines);
        prefixed.writeTo(fd);
    }

    void writeTo(int fd)
    {
        iovec* rest = iov_;
        int left = count_;
        while (left > 0) {
            ssize_t n = writev(fd, rest, left);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // Non-blocking because whoever shares the descriptor made it so: wait for room
                // rather than drop the rest.
                pollfd writable{fd, POLLOUT, 0};
                if (poll(&writable, 1, -1) >= 0 || errno == EINTR)
                    continue;
                return;
            }
            if (n <= 0)
                return;
            auto done = static_cast<size_t>(n);
            for (; left > 0 && done >= rest->iov_len; ++rest, --left)
                done -= rest->iov_len;
            if (left > 0) {
                rest->iov_base = static_cast<char*>(rest->iov_base) + done;
                rest->iov_len -= done;
            }
        }
    }

    // Room for a time stamp, a format with its arguments and a line feed; more than any text of
    // this program needs (an entry with two arguments takes eight).
    static constexpr int kCapacity = 16;
    static constexpr size_t kMostArgs = (kCapacity - 3) / 2;

private:
    iovec iov_[kCapacity];
    int count_ = 0;
    std::string spill_;
};

// Whether `fd`, standard output or error, is the journal: decided at its first notice or entry,
// since neither the descriptors nor JOURNAL_STREAM change while the process runs.
bool toJournal(int fd)
{
    static const bool out = isJournalStream(STDOUT_FILENO, std::getenv("JOURNAL_STREAM"));
    static const bool err = isJournalStream(STDERR_FILENO, std::getenv("JOURNAL_STREAM"));
    return fd == STDOUT_FILENO ? out : err;
}

constexpr size_t kStampCapacity = 32;  // "YYYY/MM/DD HH:MM:SS " with room for any year

char* put2(char* out, int value)
{
    out[0] = static_cast<char>('0' + value / 10 % 10);
    out[1] = static_cast<char>('0' + value % 10);
    return out + 2;
}

size_t formatStamp(char (&out)[kStampCapacity], const std::tm& tm)
{
    char* p = out;
    int year = tm.tm_year + 1900;
    if (year >= 0 && year <= 9999)
        p = put2(put2(p, year / 100), year % 100);
    else
        p = std::to_chars(p, out + 12, year).ptr;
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
    return static_cast<size_t>(p - out);
}

}  // namespace

void writeAll(int fd, std::string_view text)
{
    Pieces pieces;
    pieces.add(text);
    pieces.writeTo(fd);
}

std::string fill(std::string_view format, std::initializer_list<std::string_view> args)
{
    std::string text;
    cut(format, args, [&](std::string_view piece) { text.append(piece); });
    return text;
}

std::string journalLines(std::string_view text, Priority priority)
{
    const char prefix[] = {'<', static_cast<char>('0' + static_cast<int>(priority)), '>'};
    std::string lines;
    if (text.empty())
        return lines;
    lines.reserve(text.size() + sizeof prefix);
    lines.append(prefix, sizeof prefix);
    for (size_t at = 0; at < text.size(); ++at) {
        lines += text[at];
        // journald ends a line at a NUL byte as at a line feed.
        if ((text[at] == '\n' || text[at] == '\0') && at + 1 < text.size())
            lines.append(prefix, sizeof prefix);
    }
    return lines;
}

bool isJournalStream(int fd, const char* value)
{
    if (value == nullptr)
        return false;
    std::string_view text(value);
    size_t colon = text.find(':');
    if (colon == std::string_view::npos)
        return false;
    uint64_t device = 0, inode = 0;
    auto whole = [](std::string_view digits, uint64_t& number) {
        auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
        return !digits.empty() && err == std::errc{} && end == digits.data() + digits.size();
    };
    struct stat st {};
    return whole(text.substr(0, colon), device) && whole(text.substr(colon + 1), inode) && fstat(fd, &st) == 0 &&
           static_cast<uint64_t>(st.st_dev) == device && static_cast<uint64_t>(st.st_ino) == inode;
}

void consoleWrite(Priority priority, std::string_view format, std::initializer_list<std::string_view> args)
{
    Pieces pieces;
    pieces.addFilled(format, args);
    pieces.writeTo(STDOUT_FILENO, priority);
}

void consoleLine(Priority priority, std::string_view text)
{
    Pieces pieces;
    pieces.add(text);
    pieces.add("\n");
    pieces.writeTo(STDOUT_FILENO, priority);
}

std::string timeStamp(const std::tm& tm)
{
    char stamp[kStampCapacity];
    return std::string(stamp, formatStamp(stamp, tm));
}

void logEntry(Priority priority, std::string_view format, std::initializer_list<std::string_view> args)
{
    useLocalTimeZone();
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[kStampCapacity];
    size_t length = formatStamp(stamp, tm);
    stamp[length++] = ' ';

    Pieces pieces;
    pieces.add({stamp, length});
    pieces.addFilled(format, args);
    if (!pieces.endsWith('\n'))
        pieces.add("\n");
    // One thread writes every entry, so a single write keeps each entry whole without a lock.
    pieces.writeTo(STDERR_FILENO, priority);
}

void logFatal(std::string_view format, std::initializer_list<std::string_view> args)
{
    logEntry(Priority::kErr, format, args);
    _exit(1);
}
