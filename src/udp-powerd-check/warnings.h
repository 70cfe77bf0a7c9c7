// The traps of a senders list that the daemon takes: lines that grant less than they seem to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "senders.h"

struct Warning {
    size_t line;       // the line's number in the file
    std::string text;  // what it grants less than it seems to, and why
};

/// The warnings about `senders` and the `lines` that parse read them from, at the time `now`
/// (seconds since the epoch), in the order of the file: a key that namespaces= leaves out of
/// udp-powerd; no-touch-required on a key that is not a hardware key; a key outside its validity;
/// a keyed line that makes senders listed without a key take signed commands only (naming them);
/// an item that another line makes useless.
std::vector<Warning> findWarnings(const Senders& senders, const std::vector<Senders::Line>& lines, int64_t now);

/// `key SHA256:... "comment"`, as the daemon's entries name a key.
std::string keyName(const Senders::Key& key);

/// The instant `time` (seconds since the epoch) as "YYYY-MM-DD HH:MM:SS UTC".
std::string utcText(int64_t time);

/// A line's pattern as written: its items, comma-separated.
std::string patternText(const Senders::Line& line);

/// Line `index` of `lines` as "line N (\"PATTERN\")".
std::string lineName(const std::vector<Senders::Line>& lines, size_t index);
