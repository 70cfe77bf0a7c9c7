// The SSH signature of a command line, made by OpenSSH's ssh-keygen.
#pragma once

#include <string>
#include <string_view>

#include "failure.h"

/// The armored signature of `message` in the namespace `nameSpace`, exactly as
/// `ssh-keygen -Y sign -n NAMESPACE -f KEY` prints it with `message` on its standard input, final
/// line feed included. ssh-keygen is found on PATH and keeps this process's standard error and
/// terminal, so a passphrase prompt and ssh-agent (with `key` a public key) work as usual.
/// A failure names ssh-keygen: it could not start, it failed, or it printed no signature.
Result<std::string> sshSign(std::string_view message, std::string_view nameSpace, const std::string& key);
