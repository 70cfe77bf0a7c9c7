// The local time zone of the diagnostic log's time stamps.
#pragma once

#include <optional>
#include <string>

/// The value TZ must hold for glibc to follow this program's rules for the start-up value `tz`
/// (null when unset), or nothing when TZ is to stay as it is. An empty value or "UTC" means UTC;
/// a leading colon is dropped; a value that begins with a slash is the path of a zone file; any
/// other value names a zone of the system's database; a zone that cannot be loaded, or that is
/// not a regular file (a FIFO, a device), means UTC.
std::optional<std::string> zoneSetting(const char* tz);

/// Puts the local time zone in place at its first use; later calls do nothing.
void useLocalTimeZone();
