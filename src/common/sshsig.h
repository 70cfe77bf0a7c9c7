// SSH public keys and signatures in OpenSSH's formats (the public key line, and the armored
// SSHSIG signature that `ssh-keygen -Y sign` makes), verified with libsodium. Only Ed25519 is
// taken. This file reads the formats; the library does every cryptographic step.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "failure.h"

namespace sshsig {

/// An Ed25519 public key.
using PublicKey = std::array<unsigned char, 32>;

/// The namespace in which every signature for this program is made (`ssh-keygen -n`).
inline constexpr std::string_view kNamespace = "udp-powerd";

/// The first line of an armored signature.
inline constexpr std::string_view kArmorBegin = "-----BEGIN SSH SIGNATURE-----";

/// Makes the library ready; once, before any signature is verified.
[[nodiscard]] Status initialize();

/// The key of an OpenSSH public key text, "ssh-ed25519 BASE64" and an optional comment, or why
/// it is none: another key type, bad base64, or a malformed key.
Result<PublicKey> parsePublicKey(std::string_view text);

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

/// Success when `signature` was made over `message` in this program's namespace, with SHA-512
/// or SHA-256, by the Ed25519 key that it names, and that key is one of `keys`; otherwise the
/// reason: the namespace, the hash, the key's type, a key not among `keys` (named by its
/// fingerprint, as `ssh-keygen -l` shows it) or a signature that does not verify.
Status verify(const Signature& signature, std::string_view message, std::span<const PublicKey> keys);

/// "SHA256:" and the unpadded base64 of the key's SHA-256 in the wire form, as `ssh-keygen -l`
/// names a key.
std::string fingerprint(const PublicKey& key);

}  // namespace sshsig
