// The local time zone of the diagnostic log's time stamps.
#include "timezone.h"

#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kZoneDirectory = "/usr/share/zoneinfo/";
constexpr const char* kUTC = "UTC0";

// A zone file that glibc can load is a regular file that starts with the TZif magic. Opened
// without waiting, so that a FIFO or a terminal in its place cannot hold the first entry up.
bool isZoneFile(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return false;
    struct stat st {};
    char magic[4];
    bool zone = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && read(fd, magic, sizeof magic) == 4 &&
                std::string_view(magic, 4) == "TZif";
    close(fd);
    return zone;
}

}  // namespace

std::optional<std::string> zoneSetting(const char* tz)
{
    // Unset: glibc reads /etc/localtime and falls back to UTC itself, as we want.
    if (tz == nullptr)
        return std::nullopt;
    std::string_view value = tz;
    if (value.starts_with(':'))
        value.remove_prefix(1);
    if (value.empty() || value == "UTC")
        return kUTC;
    // glibc reads a value that names no loadable zone file as a POSIX rule ("JST-9"); here that
    // is UTC, so only a file that exists and is a zone file is passed on.
    std::string path = value.starts_with('/') ? std::string(value) : kZoneDirectory + std::string(value);
    if (!isZoneFile(path))
        return kUTC;
    return ":" + path;
}

void useLocalTimeZone()
{
    static bool resolved = false;
    if (resolved)
        return;
    resolved = true;
    // Changing TZ here does not reach the utility: a child gets the environment recorded at start.
    if (std::optional<std::string> setting = zoneSetting(std::getenv("TZ")))
        setenv("TZ", setting->c_str(), 1);
    tzset();
}
