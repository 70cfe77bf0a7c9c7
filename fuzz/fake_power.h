// A recording stand-in for the power actions, linked into the command harness instead of the
// real ones, so that no process is ever started.
#pragma once

#include <string>

namespace fake_power {

struct Record {
    int shutdowns = 0;
    int reboots = 0;
};

/// The calls made since the last reset.
Record& calls();

/// When set, each action gives back a failure with `failureText()` instead of success.
bool& failing();
const std::string& failureText();

}  // namespace fake_power
