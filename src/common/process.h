// Program lookup on the search path, and the child process that runs the program.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "failure.h"

namespace process {

/// Records what a child inherits from the process's start: the environment `envp`, the signal
/// mask, and whether SIGHUP and SIGINT were ignored. Call once, before any signal is changed.
void recordStartState(char* const envp[]);

/// `envp` with empty entries left out and, for a name that occurs more than once, only its first
/// occurrence; null-terminated.
std::vector<char*> childEnvironment(char* const envp[]);

/// `path` normalised lexically: repeated slashes collapse, "." components vanish, ".." removes
/// the component before it, a trailing slash goes. Nothing is looked up.
std::string cleanPath(std::string_view path);

/// The file to run for `name`, found on the search path `path` (PATH's value, null when unset),
/// or the failure `exec: "name": reason`.
Result<std::string> lookPath(std::string_view name, const char* path);

/// Why a child with wait status `status` failed: "exit status N" or "signal: NAME", with
/// " (core dumped)" when the kernel reports a core dump.
std::string waitStatusText(int status);

/// Runs `file` with the argument vector `argv` (null-terminated), its standard streams on the
/// null device, the recorded start-up environment and signal state, and waits for its end.
/// Success when it exits with status 0.
Status run(const std::string& file, const char* const argv[]);

}  // namespace process
