// What the operator is told once the answers are in, and the exit status that sums it up.
#pragma once

#include <optional>
#include <vector>

#include "exchange.h"

/// Exit statuses.
inline constexpr int kAllActed = 0;     // every host asked acted, or --expect N of them
inline constexpr int kNotActed = 1;     // a host refused, or its action failed
inline constexpr int kUsageError = 2;   // the command line: an option, the word, the operands
inline constexpr int kNoAnswer = 3;     // too few answers
inline constexpr int kLocalFailure = 4; // here, before sending: the key, the passphrase, signing, a lookup

/// Prints, on standard output, each host's answer to each exchange (or that none came) and, for a
/// broadcast or multicast, a summary line; `expect` (--expect) is the least number of hosts that
/// must have acted. Gives the exit status.
int report(const std::vector<Exchange>& exchanges, int waitMs, const std::optional<int>& expect);
