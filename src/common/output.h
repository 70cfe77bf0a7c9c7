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

/// A console notice made from `format` and `args` as `fill` makes it, in one write.
void consoleWrite(std::string_view format, std::initializer_list<std::string_view> args = {});

/// A console notice: `text` and a line feed, in one write.
void consoleLine(std::string_view text);

/// A diagnostic entry: the local time stamp, a blank and the message made from `format` and
/// `args`, with a line feed added unless the message ends in one, in one write.
void logEntry(std::string_view format, std::initializer_list<std::string_view> args = {});

/// A diagnostic entry, then exit status 1 at once, with no clean-up.
[[noreturn]] void logFatal(std::string_view format, std::initializer_list<std::string_view> args = {});

/// "YYYY/MM/DD HH:MM:SS" for the broken-down time `tm`.
std::string timeStamp(const std::tm& tm);
