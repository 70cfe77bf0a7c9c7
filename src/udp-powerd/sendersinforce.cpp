// The permitted senders in force, and the watch that keeps them as their file's path says.
#include "sendersinforce.h"

#include <algorithm>
#include <ctime>
#include <string_view>

#include "notify.h"
#include "output.h"
#include "sshsig.h"
#include "timezone.h"

namespace {

constexpr std::string_view kReloaded = "已重新读取授权发送方: %s\n";
constexpr std::string_view kReloadFailed = "重新读取授权发送方失败，之前的列表继续有效: %v\n";
constexpr std::string_view kStatusInForce = "授权发送方: %s: %s 个条目, %s 个密钥, 读取于 %s";
constexpr std::string_view kStatusKept = "之前的列表继续有效 (%s: %s 个条目, %s 个密钥, 读取于 %s)，重新读取失败: %v";
constexpr std::string_view kUnwatched = "无法监视授权发送方文件，改为每100毫秒检查一次: %v\n";

// A change is read once the file has been quiet this long. An edit in place is several writes
// (and a touch, a chmod) that come microseconds apart, while a reader who came between them
// would take half a list; a person or a tool that edits the file pauses far longer than this
// only when done. An edit that stops longer than this in the middle is taken as it stands then.
constexpr int64_t kQuietNs = 150'000'000;
// While datagrams keep coming the socket never runs empty and its wait, which watches the
// senders file too, never comes; the watch is then looked at in passing, this often at most.
// Without the watch, the path's stamp is looked at as often, in passing or on the wait's timer.
constexpr int64_t kLookNs = 100'000'000;
constexpr int kClockEvery = 8;

// Read without a system call (vDSO); its steps of a few milliseconds are fine enough here.
int64_t coarseNow()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

SendersInForce::SendersInForce(const char* defaultFile, std::string file, Senders senders, Result<FileWatch> watch,
                               FileStamp stamp)
    : defaultFile_(defaultFile), file_(std::move(file)), senders_(std::move(senders)), seen_(stamp),
      readAt_(std::time(nullptr))
{
    if (watch.ok())
        watch_.emplace(std::move(watch.value()));
    else
        unwatched(watch.failure());
    // Changed while it was read at the start: read again once quiet. (With the watch, its
    // changes are waiting as well.)
    if (!(stampOf(file_) == stamp)) {
        pending_ = true;
        changedAt_ = coarseNow();
    }
}

std::string SendersInForce::status() const
{
    useLocalTimeZone();
    std::tm tm{};
    localtime_r(&readAt_, &tm);
    std::string entries = std::to_string(senders_.entryCount()), keys = std::to_string(senders_.keyCount());
    if (lastFailure_.empty())
        return fill(kStatusInForce, {file_, entries, keys, timeStamp(tm)});
    return fill(kStatusKept, {file_, entries, keys, timeStamp(tm), lastFailure_});
}

void SendersInForce::unwatched(const std::string& failure)
{
    // Once for one failure: a watch that fails again the same way has nothing new to say.
    if (failure != watchFailure_)
        logEntry(Priority::kErr, kUnwatched, {failure});
    watchFailure_ = failure;
}

int SendersInForce::waitMs() const
{
    int64_t until = -1;
    if (pending_)
        until = changedAt_ + kQuietNs;
    if (!watch_)
        until = until < 0 ? nextStamp_ : std::min(until, nextStamp_);
    if (until < 0)
        return -1;
    // Rounded up, and a step of the coarse clock more, so that the wait does not end just short.
    int64_t ms = (until - coarseNow() + 999'999) / 1'000'000 + 4;
    return static_cast<int>(std::clamp<int64_t>(ms, 0, kLookNs / 1'000'000 + 4));
}

// Whether anything concerning the path happened since the last look: what the watch saw, or,
// without it, a stamp of the path other than the last one.
bool SendersInForce::noteChanges(int64_t now)
{
    bool changed = false;
    if (watch_) {
        Result<bool> seen = watch_->changed();
        if (seen.ok()) {
            changed = seen.value();
        } else {
            // The watches could not be set again along the path as it is now.
            watch_.reset();
            unwatched(seen.failure());
            changed = true;
        }
    } else {
        nextStamp_ = now + kLookNs;
        FileStamp stamp = stampOf(file_);
        changed = !(stamp == seen_);
        seen_ = stamp;
        // What stood in the watch's way may be gone with the change.
        if (changed) {
            if (Result<FileWatch> watch = FileWatch::open(file_); watch.ok())
                watch_.emplace(std::move(watch.value()));
        }
    }
    if (changed) {
        pending_ = true;
        changedAt_ = now;
    }
    return changed;
}

void SendersInForce::follow(bool watchReadable)
{
    int64_t now = coarseNow();
    if (watch_ ? watchReadable : now >= nextStamp_)
        noteChanges(now);
    if (!pending_ || now - changedAt_ < kQuietNs)
        return;
    reload();
}

void SendersInForce::followInPassing()
{
    if (++passed_ < kClockEvery)
        return;
    passed_ = 0;
    int64_t now = coarseNow();
    if (now < nextLook_)
        return;
    nextLook_ = now + kLookNs;
    follow(true);
}

void SendersInForce::looked()
{
    nextLook_ = coarseNow() + kLookNs;
}

// The new list replaces the one in force; a file that cannot be read or parsed leaves the one in
// force as it was. A read is taken only when nothing changed while it was made: the path named
// the same file, of the same size and times, before and after it, and the watch saw nothing
// meanwhile; else it is made again once quiet. The replay memory and the start time
// are not the list's, so they stay whatever happens.
void SendersInForce::reload()
{
    FileStamp before = stampOf(file_);
    Result<Senders> fresh = readSenders(defaultFile_, &senders_);
    FileStamp after = stampOf(file_);
    if (noteChanges(coarseNow()) || !(before == after)) {
        pending_ = true;
        changedAt_ = coarseNow();
        return;
    }
    pending_ = false;
    Status failure;
    if (!fresh.ok())
        failure = Failure{fresh.failure()};
    else if (fresh.value().anyKeys())
        failure = sshsig::initialize();
    if (failure) {
        // One entry for one failure: an editor's rename and chmod, or a touch, find the file
        // failing the same way again.
        if (failure->text != lastFailure_) {
            logEntry(Priority::kErr, kReloadFailed, {failure->text});
            lastFailure_ = failure->text;
            reportStatus();
        }
        return;
    }
    senders_ = std::move(fresh.value());
    readAt_ = std::time(nullptr);
    lastFailure_.clear();
    logEntry(Priority::kNotice, kReloaded, {file_});
    reportStatus();
}

// The start reported, with readiness, whether the manager can be told; a status that does not
// reach it changes nothing of the list, so its failure is not logged again at every reload.
void SendersInForce::reportStatus() const
{
    (void)notifyStatus(status());
}
