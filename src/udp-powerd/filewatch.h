// The watch on the path of one file: inotify on every directory that naming it passes through,
// symlinks followed, and a stamp of what the path names for when no watch can be set.
#pragma once

#include <ctime>
#include <string>
#include <sys/types.h>
#include <vector>

#include "failure.h"

class FileWatch {
public:
    /// Watches every directory that resolving `path` passes through, each symlink on the way
    /// followed to its target's directories: each for its own removal or move; the one that
    /// holds a symlink on the way for that name made, removed or renamed; and the file's own
    /// for the file besides: written, its mode or owner changed, moved or renamed in or away,
    /// removed or made. A name that is missing is watched for in the nearest directory that
    /// exists. Fails with `inotify_init1: error` or `inotify_add_watch DIRECTORY: error`.
    static Result<FileWatch> open(const std::string& path);

    FileWatch(FileWatch&& other) noexcept;
    FileWatch& operator=(FileWatch&&) = delete;
    FileWatch(const FileWatch&) = delete;
    ~FileWatch();

    /// The descriptor to poll: readable when changes are waiting.
    int fd() const { return fd_; }

    /// Takes every change waiting, without ever waiting for one: true when any concerns the path,
    /// or when the kernel dropped changes (its queue overflowed) and so it may have. When a name
    /// on the way was made, removed or renamed, the watches are set again along the path as it
    /// is now; when that fails, the failure says why, and the watch is of no more use.
    Result<bool> changed();

private:
    // A directory watched, and the name looked up in it on the way to the file.
    struct Watched {
        int wd;
        std::string name;
    };

    FileWatch(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    Status arm();
    Status armOnce(bool& changedMeanwhile);

    int fd_;
    std::string path_;
    std::vector<Watched> watched_;
};

/// What a path names, as far as a change of it shows: which file, its size, times, mode and
/// owner; or that it names nothing that can be looked at (and why, as an error number).
struct FileStamp {
    int error = 0;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{}, changed{};
    mode_t mode = 0;
    uid_t owner = 0;

    bool operator==(const FileStamp& other) const;
};

/// The stamp of what `path` names now, symlinks followed: one stat.
FileStamp stampOf(const std::string& path);
