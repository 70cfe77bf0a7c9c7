// OpenSSH's client tools (ssh-keygen, ssh-add), run as the user runs them, and the files they work on.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "failure.h"

/// Where a tool's standard error goes.
enum class ToolErrors {
    kKept,   // into the same text as its standard output
    kShown,  // to this process's standard error, as it is
    kDropped,
};

/// How a tool ended, and what it printed.
struct ToolRun {
    int status = 0;      // the wait status
    std::string output;  // its standard output (and error, when kept), up to 64 KiB
};

/// Runs `argv` (argv[0] looked up on PATH, as the user's shell would) with this process's
/// environment, standard input `input` (a descriptor, or -1 for the null device), and waits for
/// it. A failure only when it could not be run or waited for: "run ssh-keygen: REASON".
Result<ToolRun> runTool(const std::vector<std::string>& argv, int input, ToolErrors errors);

/// Whether a wait status is an exit with status 0.
bool succeeded(const ToolRun& run);

/// A fresh private directory (mode 0700) under $TMPDIR or /tmp for the files that the tools read
/// and write, removed with its files when this goes, or when a signal ends the program (see
/// cleanUpOnSignals). One at a time.
class ScratchDir {
public:
    ScratchDir() = default;
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    /// Makes the directory; a failure says why.
    Status make();
    /// The path of `name` inside it.
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    /// Writes `content` to `name` inside it, mode 0600.
    Status write(const std::string& name, std::string_view content) const;
    /// The whole of `name` inside it, up to 64 KiB.
    Result<std::string> read(const std::string& name) const;

private:
    std::string path_;
};

/// Makes SIGINT, SIGTERM and SIGHUP, unless ignored from the start, first end the tool that
/// runs and remove the scratch directory, then end this program as they would have: no file of
/// it outlives it, as git's signing leaves none. Called once, at start-up.
void cleanUpOnSignals();
