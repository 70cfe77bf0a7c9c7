// The permitted senders in force, and the watch that keeps them as their file's path says.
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
    /// `file` the one read, as entries name it; `senders` what it said at the start, read after
    /// `watch` was set and after `stamp` was taken of the file. Without the watch, an entry says
    /// why, and the path is looked at instead.
    SendersInForce(const char* defaultFile, std::string file, Senders senders, Result<FileWatch> watch, FileStamp stamp);

    const Senders& senders() const { return senders_; }

    /// What `systemctl status` is to show (STATUS=): the list in force, its file, entries, keys
    /// and when it was read; after a failed reload, that it stays, and why.
    std::string status() const;

    /// The watch's descriptor, or -1 without one (poll skips a negative descriptor).
    int fd() const { return watch_ ? watch_->fd() : -1; }

    /// How long the wait may sleep before follow() has something to do, in milliseconds; -1 for
    /// as long as it likes.
    int waitMs() const;

    /// Takes the changes seen (the watch's when `watchReadable`, or the path's stamp when there
    /// is no watch and a look is due), and reads the file again once it has been quiet for a
    /// while; never waits. Without news and with nothing due it makes no system call.
    void follow(bool watchReadable);

    /// follow(), when the last look is long enough ago. The coarse clock is read without a
    /// system call, and only every few datagrams: a datagram is handled in microseconds.
    void followInPassing();

    /// The wait has just polled the watch beside the socket: a look in passing can wait.
    void looked();

private:
    bool noteChanges(int64_t now);
    void unwatched(const std::string& failure);
    /// Reads the file again; its outcome goes to the log and to the service manager's status.
    /// When the file changed while it was read, it is read again once quiet.
    void reload();
    void reportStatus() const;

    const char* defaultFile_;
    std::string file_;
    Senders senders_;
    std::optional<FileWatch> watch_;
    FileStamp seen_;            // without the watch: what the path named at the last look
    bool pending_ = false;      // a change seen and not yet read
    int64_t changedAt_ = 0;     // when a change was last seen
    int64_t nextLook_ = 0;      // of a look in passing
    int64_t nextStamp_ = 0;     // without the watch: of the next look at the path
    int passed_ = 0;            // datagrams since the clock was last read
    std::string lastFailure_;   // the failure of the last reload, until one succeeds
    std::time_t readAt_;        // when the list in force was read
    std::string watchFailure_;  // why there is no watch, once said
};
