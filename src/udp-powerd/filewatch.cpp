// The watch on the path of one file: inotify on every directory that naming it passes through,
// symlinks followed, and a stamp of what the path names for when no watch can be set.
#include "filewatch.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <string_view>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "errtext.h"

namespace {

// Every directory on the way, removed or moved (or replaced: the one replaced by a rename over
// it is removed); IN_IGNORED follows either. These come for the directory alone, not for what
// else it holds, so a busy directory above the file (/tmp) does not wake the daemon.
constexpr uint32_t kItself = IN_DELETE_SELF | IN_MOVE_SELF;
// A directory in which the name looked up is not a directory on the way (a symlink, the file,
// or a name that is missing): that name made, removed or renamed.
constexpr uint32_t kTheName = kItself | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
// The file's own directory, besides: every write to it (the read waits until they stop), and
// a chmod or chown, which may make a refused file acceptable.
constexpr uint32_t kTheFile = kTheName | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB;
// What makes the path name something else, so that the watches must be set again.
constexpr uint32_t kRenamed = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                              IN_IGNORED;
// As the kernel bounds the symlinks followed in one lookup (ELOOP beyond).
constexpr int kMostLinks = 40;
// Walks of a path that changes while it is walked, before the watch gives up.
constexpr int kMostWalks = 16;

std::string joined(const std::string& directory, const std::string& name)
{
    return directory == "/" ? "/" + name : directory + "/" + name;
}

std::string parentOf(const std::string& directory)
{
    if (directory == "." || directory.ends_with(".."))
        return directory == "." ? ".." : directory + "/..";
    size_t slash = directory.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : directory.substr(0, slash);
}

// The names of `path`, in order, "." and empty ones left out, at the front of `names`.
void prependNames(std::string_view path, std::deque<std::string>& names)
{
    std::deque<std::string> front;
    while (!path.empty()) {
        size_t slash = path.find('/');
        std::string_view name = path.substr(0, slash);
        if (!name.empty() && name != ".")
            front.emplace_back(name);
        path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    }
    names.insert(names.begin(), front.begin(), front.end());
}

}  // namespace

Result<FileWatch> FileWatch::open(const std::string& path)
{
    // Polled, and never inherited by the utility.
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0)
        return Failure{"inotify_init1: " + errorText(errno)};
    FileWatch watch(fd, path);
    if (Status failure = watch.arm())
        return *failure;
    return watch;
}

FileWatch::FileWatch(FileWatch&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)), watched_(std::move(other.watched_))
{
    other.fd_ = -1;
}

FileWatch::~FileWatch()
{
    if (fd_ >= 0)
        close(fd_);
}

// Walks the path as the kernel resolves it, a name at a time: each directory is watched for the
// name looked up in it; a symlink's target continues the walk; the walk ends at the file, or at
// the first name that is missing or not a directory, whose making is what the last watch sees.
Status FileWatch::arm()
{
    // A directory on the way removed or replaced between its look and its watch fails the watch
    // with ENOENT or ENOTDIR: the path changed meanwhile, so the walk is made again.
    Status failure;
    bool changedMeanwhile = true;
    for (int walk = 0; walk < kMostWalks && changedMeanwhile; ++walk)
        failure = armOnce(changedMeanwhile);
    return failure;
}

Status FileWatch::armOnce(bool& changedMeanwhile)
{
    changedMeanwhile = false;
    std::deque<std::string> names;
    prependNames(path_, names);
    std::string directory = path_.starts_with('/') ? "/" : ".";
    // Each directory is watched for its name before the name is looked up in it, so that no
    // change of the name after the look goes unseen; where the name turns out to be a directory
    // on the way, that directory's own watch sees it go, and the name's events are dropped
    // below. A directory passed more than once keeps one watch (inotify gives the same
    // descriptor again), with what each pass needs.
    struct Pass {
        std::string directory;
        Watched watched;
        uint32_t needs;
    };
    std::vector<Pass> walk;
    auto watch = [&](const std::string& dir, uint32_t mask) -> int {
        uint32_t all = mask;
        for (const Pass& pass : walk)
            if (pass.directory == dir)
                all |= pass.needs;
        int wd = inotify_add_watch(fd_, dir.c_str(), all | IN_ONLYDIR);
        if (wd < 0)
            changedMeanwhile = errno == ENOENT || errno == ENOTDIR;
        return wd;
    };
    for (int links = 0; !names.empty();) {
        std::string name = std::move(names.front());
        names.pop_front();
        if (name == "..") {
            directory = parentOf(directory);
            continue;
        }
        bool last = names.empty();
        int wd = watch(directory, last ? kTheFile : kTheName);
        if (wd < 0)
            return Failure{"inotify_add_watch " + directory + ": " + errorText(errno)};
        walk.push_back({directory, {wd, name}, last ? kTheFile : kTheName});
        std::string next = joined(directory, name);
        struct stat st {};
        if (lstat(next.c_str(), &st) != 0)
            break;
        if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            ssize_t n = readlink(next.c_str(), target, sizeof target);
            if (n <= 0 || n == sizeof target || ++links > kMostLinks)
                break;  // the read that follows says what is wrong
            prependNames({target, static_cast<size_t>(n)}, names);
            if (target[0] == '/')
                directory = "/";
            if (names.empty())  // a link to "/" or ".": the walk ends at the directory itself
                break;
            continue;
        }
        if (last || !S_ISDIR(st.st_mode))
            break;
        walk.back().needs = kItself;
        directory = std::move(next);
    }
    // Each directory with only what its passes need; a directory replaced meanwhile has
    // another descriptor, and the walk is made again.
    std::vector<Watched> armed;
    for (const Pass& pass : walk) {
        int wd = watch(pass.directory, pass.needs);
        if (wd != pass.watched.wd) {
            changedMeanwhile = true;
            return Failure{"inotify_add_watch " + pass.directory + ": " + errorText(wd < 0 ? errno : ENOENT)};
        }
        if (pass.needs != kItself)
            armed.push_back(pass.watched);
        else
            armed.push_back({pass.watched.wd, {}});
    }
    // Watches of directories no longer on the way go; removing one queues its IN_IGNORED, which
    // names a descriptor no longer armed and so is passed over.
    for (const Watched& old : watched_) {
        bool kept = std::any_of(armed.begin(), armed.end(), [&](const Watched& w) { return w.wd == old.wd; });
        if (!kept)
            inotify_rm_watch(fd_, old.wd);
    }
    watched_ = std::move(armed);
    return std::nullopt;
}

Result<bool> FileWatch::changed()
{
    bool concerned = false, rearm = false;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        ssize_t n = read(fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)  // EAGAIN: nothing more is waiting; nothing else is expected of inotify
            break;
        for (char* at = buffer; at < buffer + n;) {
            auto* event = reinterpret_cast<inotify_event*>(at);
            at += sizeof(inotify_event) + event->len;
            if ((event->mask & IN_Q_OVERFLOW) != 0) {
                concerned = rearm = true;
                continue;
            }
            // The name is padded with NUL bytes to the record's length.
            std::string_view name(event->name, event->len == 0 ? 0 : strnlen(event->name, event->len));
            for (const Watched& w : watched_) {
                if (w.wd != event->wd || (!name.empty() && name != w.name))
                    continue;
                // An event on the directory itself (no name) matters only when it is gone.
                if (name.empty() && (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) == 0)
                    continue;
                concerned = true;
                rearm = rearm || (event->mask & kRenamed) != 0;
            }
        }
    }
    if (rearm) {
        if (Status failure = arm())
            return *failure;
    }
    return concerned;
}

bool FileStamp::operator==(const FileStamp& other) const
{
    auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
    return error == other.error && device == other.device && inode == other.inode && size == other.size &&
           same(modified, other.modified) && same(changed, other.changed) && mode == other.mode && owner == other.owner;
}

FileStamp stampOf(const std::string& path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return FileStamp{.error = errno};
    return FileStamp{.device = st.st_dev, .inode = st.st_ino, .size = st.st_size, .modified = st.st_mtim,
                     .changed = st.st_ctim, .mode = st.st_mode, .owner = st.st_uid};
}
