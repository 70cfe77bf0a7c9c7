// The console (standard output) and the diagnostic log (standard error).
#pragma once

#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>

/// Writes all of `text` to `fd`: a partial write is continued, an interrupted one repeated, and
/// on a non-blocking descriptor it waits for room; any other failure ends the attempt, unreported.
void writeAll(int fd, std::string_view text);

/// `format` with each "%s" or "%v" replaced by the next of `args`, in order; the arguments are
/// taken verbatim.
std::string fill(std::string_view format, std::initializer_list<std::string_view> args);

/// The syslog(3) priorities that notices and entries carry into the journal.
enum class Priority { kErr = 3, kWarning = 4, kNotice = 5, kInfo = 6, kDebug = 7 };

/// `text` with the prefix "<N>" of `priority` in front of each of its lines, where a line ends in
/// a line feed or a NUL byte, as the journal's stream reader splits them. A final line feed (or
/// NUL) starts no line of its own.
std::string journalLines(std::string_view text, Priority priority);

/// Whether the open file `fd` is the journal stream that JOURNAL_STREAM (`value`, "DEVICE:INODE"
/// in decimal; null when unset) names, as systemd sets it for a service's standard output and error.
bool isJournalStream(int fd, const char* value);

// Notices and entries carry their priority as "<N>" before each line when their stream is the
// journal (JOURNAL_STREAM names it, checked once per stream); elsewhere their bytes are the same
// whatever the priority.

/// A console notice made from `format` and `args` as `fill` makes it, in one write.
void consoleWrite(Priority priority, std::string_view format, std::initializer_list<std::string_view> args = {});

/// A console notice: `text` and a line feed, in one write.
void consoleLine(Priority priority, std::string_view text);

/// A diagnostic entry: the local time stamp, a blank and the message made from `format` and
/// `args`, with a line feed added unless the message ends in one, in one write.
void logEntry(Priority priority, std::string_view format, std::initializer_list<std::string_view> args = {});

/// A diagnostic entry at priority err, then exit status 1 at once, with no clean-up.
[[noreturn]] void logFatal(std::string_view format, std::initializer_list<std::string_view> args = {});

/// "YYYY/MM/DD HH:MM:SS" for the broken-down time `tm`.
std::string timeStamp(const std::tm& tm);
