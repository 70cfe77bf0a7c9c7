// The permitted senders in force, and the watch that keeps them as their file says.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "filewatch.h"
#include "senders.h"

class SendersInForce {
public:
    /// `defaultFile` is the file read when UDP_POWERD_SENDERS_FILE names none (readSenders);
    /// `file` the one read, as entries name it; `senders` what it said at the start.
    SendersInForce(const char* defaultFile, std::string file, Senders senders, std::optional<FileWatch> watch)
        : defaultFile_(defaultFile), file_(std::move(file)), senders_(std::move(senders)), watch_(std::move(watch)),
          readAt_(std::time(nullptr))
    {
    }

    const Senders& senders() const { return senders_; }

    /// What `systemctl status` is to show (STATUS=): the list in force, its file, entries, keys
    /// and when it was read; after a failed reload, that it stays, and why.
    std::string status() const;

    /// The watch's descriptor, or -1 without one (poll skips a negative descriptor).
    int fd() const { return watch_ ? watch_->fd() : -1; }

    /// Reads the file again if it changed; never waits.
    void follow();

    /// follow(), when the last look is long enough ago. The coarse clock is read without a
    /// system call, and only every few datagrams: a datagram is handled in microseconds.
    void followInPassing();

    /// The wait has just polled the watch beside the socket: a look in passing can wait.
    void looked();

private:
    void reload();
    void reportStatus() const;

    const char* defaultFile_;
    std::string file_;
    Senders senders_;
    std::optional<FileWatch> watch_;
    int64_t nextLook_ = 0;
    int passed_ = 0;  // datagrams since the clock was last read
    std::time_t readAt_;       // when the list in force was read
    std::string lastFailure_;  // the failure of the last reload, until one succeeds
};
