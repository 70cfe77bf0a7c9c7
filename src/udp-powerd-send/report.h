// What the operator is told once the answers are in, and the exit status that sums it up.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "exchange.h"

/// Exit statuses.
inline constexpr int kAllActed = 0;     // every host asked acted, or --expect N of them
inline constexpr int kNotActed = 1;     // a host refused, or its action failed
inline constexpr int kUsageError = 2;   // the command line: an option, the word, the operands
inline constexpr int kNoAnswer = 3;     // too few answers
inline constexpr int kLocalFailure = 4; // here, before sending: the key, the passphrase, signing, a lookup

/// What the report needs besides the exchanges.
struct Reporting {
    int waitMs = 0;
    std::optional<int> expect;  // --expect: the least number of hosts that must have acted
    std::string fingerprint;    // the key's, for the causes of a silence
    bool verbose = false;       // -v: what was ignored, and the receive buffer
};

/// Prints, on standard output, each host's answer to each exchange (or that none came) and, for a
/// broadcast or multicast, a summary line, with the answers that the kernel dropped here; after
/// a silence, its likely causes. Gives the exit status.
int report(const std::vector<Exchange>& exchanges, const Reporting& how);
