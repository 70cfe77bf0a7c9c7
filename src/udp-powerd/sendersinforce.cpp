// The permitted senders in force, and the watch that keeps them as their file says.
#include "sendersinforce.h"

#include <ctime>
#include <string_view>

#include "notify.h"
#include "output.h"
#include "timezone.h"
#include "sshsig.h"

namespace {

constexpr std::string_view kReloaded = "已重新读取授权发送方: %s\n";
constexpr std::string_view kReloadFailed = "重新读取授权发送方失败，之前的列表继续有效: %v\n";
constexpr std::string_view kStatusInForce = "授权发送方: %s: %s 个条目, %s 个密钥, 读取于 %s";
constexpr std::string_view kStatusKept = "之前的列表继续有效 (%s: %s 个条目, %s 个密钥, 读取于 %s)，重新读取失败: %v";

// While datagrams keep coming the socket never runs empty and its wait, which watches the
// senders file too, never comes; the watch is then looked at in passing, this often at most.
constexpr int64_t kLookNs = 100'000'000;
constexpr int kClockEvery = 8;

int64_t coarseNow()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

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

void SendersInForce::follow()
{
    if (watch_ && watch_->changed())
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
    follow();
}

void SendersInForce::looked()
{
    nextLook_ = coarseNow() + kLookNs;
}

// The new list replaces the one in force; a file that cannot be read or parsed leaves the one in
// force as it was. The replay memory and the start time are not the list's, so they stay
// whatever happens.
void SendersInForce::reload()
{
    Result<Senders> fresh = readSenders(defaultFile_);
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
