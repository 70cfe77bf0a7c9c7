// Signatures of command lines, made by one run of OpenSSH's `ssh-keygen -Y sign`.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "failure.h"
#include "key.h"
#include "tool.h"

/// The length of the armored signature that ssh-keygen makes with `key` (SHA-512, its default):
/// known from the key alone, so that a command too long for one datagram is refused before any
/// passphrase is asked.
size_t armorSize(const SigningKey& key);

/// The armored signature of each of `lines`, in the namespace udp-powerd, as
/// `ssh-keygen -Y sign -n udp-powerd -f KEY FILE...` writes them: one run over one file per
/// line in `scratch`, so that a passphrase is asked at most once. ssh-keygen's messages are kept
/// off the screen unless `verbose`; when it fails they are shown, then the failure names it.
Result<std::vector<std::string>> signLines(const std::vector<std::string>& lines, const SigningKey& key,
                                           const ScratchDir& scratch, bool verbose);
