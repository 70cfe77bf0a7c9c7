// The memory of signed commands acted on in this run, so that none is acted on twice.
#include "replay.h"

#include <algorithm>

// Exact matches are looked up among the kept entries, while forgotten_ stands in for all the
// dropped ones, so both must be asked.
bool Replays::seen(std::string_view line, int64_t time) const
{
    if (time <= forgotten_)
        return true;
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const Entry& entry) { return entry.time == time && entry.line == line; });
}

void Replays::remember(std::string_view line, int64_t time, int64_t oldest)
{
    std::erase_if(entries_, [&](const Entry& entry) {
        if (entry.time >= oldest)
            return false;
        // Entries lie in order of arrival, not of signing time, so the maximum keeps the mark from
        // falling.
        forgotten_ = std::max(forgotten_, entry.time);
        return true;
    });
    if (entries_.size() >= kCapacity) {
        auto first = std::min_element(entries_.begin(), entries_.end(),
                                      [](const Entry& a, const Entry& b) { return a.time < b.time; });
        // If the oldest was signed at 100, every line signed at 100 or earlier now counts as seen,
        // even one never acted on.
        forgotten_ = std::max(forgotten_, first->time);
        entries_.erase(first);
    }
    entries_.push_back({time, std::string(line)});
}
