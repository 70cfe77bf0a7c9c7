// The power actions: power off and restart through the host's shutdown utility.
#pragma once

#include "failure.h"

namespace power {

/// Powers the host off: writes the notice, runs `shutdown -h now` and waits for it.
/// Success when the utility exits with status 0.
[[nodiscard]] Status shutdown();

/// Restarts the host the same way, with `shutdown -r now`.
[[nodiscard]] Status reboot();

}  // namespace power
