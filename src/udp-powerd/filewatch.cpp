// The watch on one file: inotify on its directory, so that a file replaced by rename is seen too.
#include "filewatch.h"

#include <cerrno>
#include <cstring>
#include <string_view>
#include <sys/inotify.h>
#include <unistd.h>

#include "errtext.h"

namespace {

// A write counts once its writer has closed the file, so a half-written file is not read. An
// editor or a configuration tool that writes a new file and renames it over the old one shows as
// a move in; a chmod or chown as a change of attributes, which may make the file acceptable again.
constexpr uint32_t kEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB | IN_ONLYDIR;

}  // namespace

Result<FileWatch> FileWatch::open(const std::string& file)
{
    size_t slash = file.rfind('/');
    std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
    std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
    // Polled, and never inherited by the utility.
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0)
        return Failure{"inotify_init1: " + errorText(errno)};
    if (inotify_add_watch(fd, directory.c_str(), kEvents) < 0) {
        int err = errno;
        close(fd);
        return Failure{"inotify_add_watch " + directory + ": " + errorText(err)};
    }
    return FileWatch(fd, std::move(name));
}

FileWatch::FileWatch(FileWatch&& other) noexcept : fd_(other.fd_), name_(std::move(other.name_))
{
    other.fd_ = -1;
}

FileWatch::~FileWatch()
{
    if (fd_ >= 0)
        close(fd_);
}

bool FileWatch::changed()
{
    bool concerned = false;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        ssize_t n = read(fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)  // EAGAIN: nothing more is waiting; nothing else is expected of inotify
            return concerned;
        for (char* at = buffer; at < buffer + n;) {
            auto* event = reinterpret_cast<inotify_event*>(at);
            // The name is padded with NUL bytes to the record's length.
            std::string_view name(event->name, event->len == 0 ? 0 : strnlen(event->name, event->len));
            // The directory itself removed or moved away (IN_IGNORED) leaves nothing to watch:
            // one last look at the file.
            if ((event->mask & (IN_Q_OVERFLOW | IN_IGNORED)) != 0 || name == name_)
                concerned = true;
            at += sizeof(inotify_event) + event->len;
        }
    }
}
