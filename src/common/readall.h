// Reading a descriptor to its end, the one loop that owns EINTR for every file read whole.
#pragma once

#include <cstddef>
#include <string>

#include "failure.h"

/// All that `fd` gives until its end, or, once it has given more than `most` bytes, what it
/// gave so far (more than `most`, which tells the caller it was too long). A failed read gives
/// its error text. `fd` stays open.
Result<std::string> readAll(int fd, size_t most);
