// SSH public keys and signatures in OpenSSH's formats (the public key line, and the armored
// SSHSIG signature that `ssh-keygen -Y sign` makes), verified with libsodium. Only Ed25519 keys
// are taken, in a file or on a FIDO2 security key. This file reads the formats; the library does
// every cryptographic step.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "failure.h"

namespace sshsig {

/// An Ed25519 public key: a plain one (ssh-ed25519), or one held by a FIDO2 security key
/// (sk-ssh-ed25519@openssh.com), which signs for its application string.
struct PublicKey {
    enum class Type { kEd25519, kSecurityKey };
    Type type = Type::kEd25519;
    std::array<unsigned char, 32> bytes{};
    std::string application;  // a security key's only, usually "ssh:"

    bool operator==(const PublicKey&) const = default;
};

/// Whether a security key's signature must say that a user touched the key (the user-presence
/// flag). A plain key has no such flag.
enum class Presence { kRequired, kNotRequired };

/// The namespace in which every signature for this program is made (`ssh-keygen -n`).
inline constexpr std::string_view kNamespace = "udp-powerd";

/// The first line of an armored signature.
inline constexpr std::string_view kArmorBegin = "-----BEGIN SSH SIGNATURE-----";

/// Makes the library ready; once, before any signature is verified.
[[nodiscard]] Status initialize();

/// The key of an OpenSSH public key text, "TYPE BASE64" and an optional comment, with TYPE
/// ssh-ed25519 or sk-ssh-ed25519@openssh.com, or why it is none: another key type, bad base64,
/// a malformed key, or a key under which no signature can verify (not a valid point of the
/// curve's prime-order group). The comment, blanks around it trimmed, goes to `comment` when
/// given.
Result<PublicKey> parsePublicKey(std::string_view text, std::string* comment = nullptr);

/// Whether `word` names a key type that parsePublicKey takes.
bool isKeyType(std::string_view word);

/// An SSH signature's fields as its armor carries them; nothing in them is checked yet beyond
/// their form.
struct Signature {
    std::string publicKey;      // the signer's key, in the SSH wire form
    std::string nameSpace;
    std::string hashAlgorithm;
    std::string signature;      // the signature, in the SSH wire form: its algorithm and bytes
};

/// The signature in `armor`: the BEGIN line, base64 in lines of any length, the END line, with
/// LF or CRLF line ends and an optional final line end. Anything else, or a blob that is not a
/// version 1 SSHSIG structure with nothing after its last field, is malformed, and the failure
/// says where.
Result<Signature> parseArmor(std::string_view armor);

/// The key that `signature` names as its signer, or why it is none that is taken.
Result<PublicKey> signer(const Signature& signature);

/// Success when `signature` was made over `message` in this program's namespace, with SHA-512
/// or SHA-256, by `key` (the listed key, which must be the one the signature names); otherwise
/// the reason: the namespace, the hash, another key (named by its fingerprint, as `ssh-keygen
/// -l` shows it), a signature that does not verify, or, for a security key, a signature made
/// without a touch while `presence` requires one.
Status verify(const Signature& signature, std::string_view message, const PublicKey& key,
              Presence presence = Presence::kRequired);

/// "SHA256:" and the unpadded base64 of the key's SHA-256 in the wire form, as `ssh-keygen -l`
/// names a key.
std::string fingerprint(const PublicKey& key);

}  // namespace sshsig
