// The command interpreter: a command text becomes a command word and its power action.
#pragma once

#include <functional>
#include <string_view>

#include "failure.h"

/// What became of a command: a word that is no command, or the failure of its power action.
struct CommandOutcome {
    bool known = true;
    Status failure;
};

/// Trims `text` to a command word and carries it out: "stop" and "shutdown" power the host off,
/// "reboot" restarts it; a failed action or any other word gets a diagnostic entry.
void handleCommand(std::string_view text);

/// handleCommand, and what became of the command, which an answer to a signed command reports;
/// `starting` is called just before a power action runs (not for a word that is no command).
CommandOutcome handleSignedCommand(std::string_view text, const std::function<void()>& starting);
