// The key to sign with: which one, whether the daemon can take it, and whether signing with it
// can ask for its passphrase. All of it is known before ssh-keygen runs.
#pragma once

#include <optional>
#include <string>

#include "failure.h"
#include "tool.h"

struct SigningKey {
    std::string file;   // what `ssh-keygen -f` gets: a private key file, or a public key whose
                        // private half ssh-agent holds
    std::string shown;  // how messages name it
    std::string type;   // "ssh-ed25519" or "sk-ssh-ed25519@openssh.com"
    std::string blob;   // the public key in the SSH wire form
    bool encrypted = false;  // a private key file with a passphrase
};

/// The key named by `-i` (`option`): a key file (private, or public with the private half in
/// ssh-agent), or a public key literal ("ssh-ed25519 AAAA...", or "key::" before it) whose
/// private half ssh-agent holds, written to `scratch`. Without `-i`: $HOME/.ssh/id_ed25519 when
/// it exists, else the first Ed25519 key that ssh-agent lists. A key of a type that the daemon
/// does not take (RSA, ECDSA...) is a failure that names its type.
Result<SigningKey> chooseKey(const std::optional<std::string>& option, const ScratchDir& scratch);

/// Success when signing with `key` cannot stall on a passphrase that nobody can type: the key
/// has none, or ssh-agent holds it, or there is a terminal or an ssh-askpass to ask it with.
/// Otherwise the failure says so, before ssh-keygen could read anything else as the passphrase.
Status checkPassphrase(const SigningKey& key);

/// The key's fingerprint as `ssh-keygen -l` and the daemon's log show it: "SHA256:...".
std::string fingerprint(const SigningKey& key);
