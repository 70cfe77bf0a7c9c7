// The command interpreter: a command text becomes a command word and its power action.
#pragma once

#include <string_view>

/// Trims `text` to a command word and carries it out: "stop" and "shutdown" power the host off,
/// "reboot" restarts it; a failed action or any other word gets a diagnostic entry.
void handleCommand(std::string_view text);
