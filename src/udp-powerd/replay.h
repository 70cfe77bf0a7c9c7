// The memory of signed commands acted on in this run, so that none is acted on twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class Replays {
public:
    /// At most this many commands are remembered; when more come, the oldest is forgotten.
    static constexpr size_t kCapacity = 256;

    /// Whether the command line `line`, signed at `time`, may have been acted on before: it is
    /// remembered, or its time is no later than that of a command already forgotten.
    bool seen(std::string_view line, int64_t time) const;

    /// Remembers `line`, signed at `time`. Commands signed before `oldest` are forgotten first:
    /// they can no longer pass the window. When the memory is full, so is the oldest one.
    void remember(std::string_view line, int64_t time, int64_t oldest);

    size_t size() const { return entries_.size(); }

private:
    struct Entry {
        int64_t time;
        std::string line;
    };
    std::vector<Entry> entries_;
    // A command signed at this time or before may have been forgotten, so it counts as seen: a
    // clock stepped back cannot bring a forgotten command back into the window.
    int64_t forgotten_ = INT64_MIN;
};
