// The watch on one file: inotify on its directory, so that a file replaced by rename is seen too.
#pragma once

#include <string>

#include "failure.h"

class FileWatch {
public:
    /// Watches `file`'s directory for changes to `file`: written and closed, moved or renamed in
    /// or away, removed, or its mode or owner changed. Fails with `inotify_init1: error` or
    /// `inotify_add_watch DIRECTORY: error`.
    static Result<FileWatch> open(const std::string& file);

    FileWatch(FileWatch&& other) noexcept;
    FileWatch& operator=(FileWatch&&) = delete;
    FileWatch(const FileWatch&) = delete;
    ~FileWatch();

    /// The descriptor to poll: readable when changes are waiting.
    int fd() const { return fd_; }

    /// Takes every change waiting, without ever waiting for one; true when any concerns the file,
    /// or when the kernel dropped changes (its queue overflowed) and so it may have.
    bool changed();

private:
    FileWatch(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
    int fd_;
    std::string name_;  // the file's name within its directory
};
