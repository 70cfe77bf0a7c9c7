// SSH public keys and signatures in OpenSSH's formats (the public key line, and the armored
// SSHSIG signature that `ssh-keygen -Y sign` makes), verified with libsodium. Only Ed25519 is
// taken. This file reads the formats; the library does every cryptographic step.
#include "sshsig.h"

#include <algorithm>
#include <cstdint>
#include <sodium.h>

#include "errtext.h"

namespace sshsig {

namespace {

constexpr std::string_view kKeyType = "ssh-ed25519";
constexpr std::string_view kSecurityKeyType = "sk-ssh-ed25519@openssh.com";
constexpr unsigned char kUserPresent = 0x01;  // a security key's flag: it was touched
constexpr std::string_view kMagic = "SSHSIG";
constexpr uint32_t kVersion = 1;
constexpr std::string_view kArmorEnd = "-----END SSH SIGNATURE-----";
constexpr size_t kSignatureBytes = crypto_sign_BYTES;
// Far above what a 1024-byte datagram can carry in base64.
constexpr size_t kMaxBlob = 1024;

// The SSH wire encoding (RFC 4253 section 5), read one field at a time in order. Every length is
// checked against what is left before anything is read.
class Reader {
public:
    explicit Reader(std::string_view data) : data_(data) {}

    bool bytes(size_t n, std::string_view& out)
    {
        if (n > data_.size())
            return false;
        out = data_.substr(0, n);
        data_.remove_prefix(n);
        return true;
    }

    bool uint32(uint32_t& out)
    {
        std::string_view b;
        if (!bytes(4, b))
            return false;
        out = 0;
        for (char c : b)
            out = out << 8 | static_cast<unsigned char>(c);
        return true;
    }

    bool string(std::string_view& out)
    {
        uint32_t length = 0;
        return uint32(length) && bytes(length, out);
    }

    bool empty() const { return data_.empty(); }

private:
    std::string_view data_;
};

void putString(std::string& out, std::string_view field)
{
    auto n = static_cast<uint32_t>(field.size());
    const char length[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                            static_cast<char>(n)};
    out.append(length, 4).append(field);
}

Result<std::string> decodeBase64(std::string_view text, const char* ignore)
{
    std::string out(kMaxBlob, '\0');
    size_t length = 0;
    const char* end = nullptr;
    // Padded standard base64 only; the library refuses non-zero trailing bits as well.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), ignore,
                          &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return Failure{"bad base64"};
    out.resize(length);
    return out;
}

std::string_view typeName(PublicKey::Type type)
{
    return type == PublicKey::Type::kSecurityKey ? kSecurityKeyType : kKeyType;
}

std::string notTaken(std::string_view type)
{
    return "key type " + quotedText(type) + " is not taken, only ssh-ed25519 and sk-ssh-ed25519@openssh.com";
}

// The key in its wire form, or why it is none that is taken.
Result<PublicKey> wireKey(std::string_view blob)
{
    Reader reader(blob);
    std::string_view type, key, application;
    if (!reader.string(type))
        return Failure{"truncated key"};
    PublicKey out;
    if (type == kSecurityKeyType)
        out.type = PublicKey::Type::kSecurityKey;
    else if (type != kKeyType)
        return Failure{notTaken(type)};
    bool security = out.type == PublicKey::Type::kSecurityKey;
    if (!reader.string(key) || key.size() != crypto_sign_PUBLICKEYBYTES || (security && !reader.string(application)) ||
        !reader.empty())
        return Failure{"malformed " + std::string(type) + " key"};
    // No signature verifies under a key of small order, off the curve or not in canonical form;
    // such a key is refused where it is listed, not at every command. A point with a small-order
    // part is refused too: no key that ssh-keygen makes has one.
    if (crypto_core_ed25519_is_valid_point(reinterpret_cast<const unsigned char*>(key.data())) != 1)
        return Failure{"not a valid Ed25519 key (small order, off the curve, or outside the prime-order group)"};
    std::copy(key.begin(), key.end(), out.bytes.begin());
    out.application = application;
    return out;
}

std::string wireForm(const PublicKey& key)
{
    std::string blob;
    putString(blob, typeName(key.type));
    putString(blob, {reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size()});
    if (key.type == PublicKey::Type::kSecurityKey)
        putString(blob, key.application);
    return blob;
}

// The line that `armor` begins with, less its line end, and the rest after it.
std::string_view nextLine(std::string_view& armor, bool& ended)
{
    size_t newline = armor.find('\n');
    ended = newline != std::string_view::npos;
    std::string_view line = armor.substr(0, newline);
    armor.remove_prefix(ended ? newline + 1 : armor.size());
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    return line;
}

}  // namespace

Status initialize()
{
    if (sodium_init() < 0)
        return Failure{"sodium_init: the signature library cannot start"};
    return std::nullopt;
}

bool isKeyType(std::string_view word)
{
    return word == kKeyType || word == kSecurityKeyType;
}

Result<PublicKey> parsePublicKey(std::string_view text, std::string* comment)
{
    constexpr std::string_view kBlanks = " \t";
    size_t typeEnd = text.find_first_of(kBlanks);
    std::string_view type = text.substr(0, typeEnd);
    if (!isKeyType(type))
        return Failure{notTaken(type)};
    std::string_view rest = typeEnd == std::string_view::npos ? "" : text.substr(typeEnd);
    size_t start = rest.find_first_not_of(kBlanks);
    if (start == std::string_view::npos)
        return Failure{"no key after " + std::string(type)};
    rest.remove_prefix(start);
    size_t encodedEnd = rest.find_first_of(kBlanks);
    std::string_view encoded = rest.substr(0, encodedEnd);
    Result<std::string> blob = decodeBase64(encoded, nullptr);
    if (!blob.ok())
        return Failure{blob.failure() + " " + quotedText(encoded)};
    Result<PublicKey> key = wireKey(blob.value());
    if (!key.ok())
        return Failure{key.failure()};
    // The type outside must be the type inside.
    if (typeName(key.value().type) != type)
        return Failure{"key type " + quotedText(type) + " outside, " + quotedText(typeName(key.value().type)) +
                       " inside"};
    if (comment != nullptr) {
        std::string_view after = encodedEnd == std::string_view::npos ? "" : rest.substr(encodedEnd);
        size_t first = after.find_first_not_of(kBlanks);
        *comment = first == std::string_view::npos
                       ? std::string()
                       : std::string(after.substr(first, after.find_last_not_of(kBlanks) - first + 1));
    }
    return key.value();
}

Result<Signature> parseArmor(std::string_view armor)
{
    bool ended = false;
    if (nextLine(armor, ended) != kArmorBegin || !ended)
        return Failure{"no BEGIN line"};
    // The base64 runs up to the END line, which is the last line.
    size_t end = armor.find(kArmorEnd);
    if (end == std::string_view::npos)
        return Failure{"no END line"};
    std::string_view body = armor.substr(0, end);
    std::string_view after = armor.substr(end);
    if (!body.empty() && !body.ends_with('\n'))
        return Failure{"END line does not start a line"};
    if (nextLine(after, ended) != kArmorEnd || !after.empty())
        return Failure{"text after the END line"};
    // Line by line, each less its line end, rather than with the library's ignore string: that
    // looks each byte up with strchr, which finds a NUL in any string, and would let a lone CR
    // through. Only base64 is left between the line ends.
    std::string base64;
    while (!body.empty())
        base64.append(nextLine(body, ended));
    Result<std::string> decoded = decodeBase64(base64, nullptr);
    if (!decoded.ok())
        return Failure{decoded.failure()};

    Reader reader(decoded.value());
    std::string_view magic, key, nameSpace, reserved, hash, signature;
    uint32_t version = 0;
    if (!reader.bytes(kMagic.size(), magic) || magic != kMagic)
        return Failure{"not an SSHSIG blob"};
    if (!reader.uint32(version))
        return Failure{"truncated SSHSIG blob"};
    if (version != kVersion)
        return Failure{"SSHSIG version " + std::to_string(version) + " is not supported"};
    if (!reader.string(key) || !reader.string(nameSpace) || !reader.string(reserved) || !reader.string(hash) ||
        !reader.string(signature))
        return Failure{"truncated SSHSIG blob"};
    if (!reader.empty())
        return Failure{"bytes after the SSHSIG blob's last field"};
    if (nameSpace.empty())
        return Failure{"empty namespace"};
    // The reserved field is ignored, as OpenSSH ignores it.
    return Signature{std::string(key), std::string(nameSpace), std::string(hash), std::string(signature)};
}

Result<PublicKey> signer(const Signature& signature)
{
    return wireKey(signature.publicKey);
}

Status verify(const Signature& signature, std::string_view message, const PublicKey& key, Presence presence)
{
    // What is verified is rebuilt from what this program expects (its namespace, a hash that it
    // takes), never from what the signature claims.
    if (signature.nameSpace != kNamespace)
        return Failure{"namespace " + quotedText(signature.nameSpace) + ", not udp-powerd"};
    unsigned char digest[crypto_hash_sha512_BYTES];
    size_t digestLength = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
    if (signature.hashAlgorithm == "sha512") {
        crypto_hash_sha512(digest, bytes, message.size());
        digestLength = crypto_hash_sha512_BYTES;
    } else if (signature.hashAlgorithm == "sha256") {
        crypto_hash_sha256(digest, bytes, message.size());
        digestLength = crypto_hash_sha256_BYTES;
    } else {
        return Failure{"hash algorithm " + quotedText(signature.hashAlgorithm) + " is not taken"};
    }

    Result<PublicKey> named = signer(signature);
    if (!named.ok())
        return Failure{named.failure()};
    if (!(named.value() == key))  // public keys: no secret to keep in constant time
        return Failure{"key " + fingerprint(named.value()) + " is not " + fingerprint(key)};

    bool security = key.type == PublicKey::Type::kSecurityKey;
    std::string_view algorithm = typeName(key.type);
    Reader reader(signature.signature);
    std::string_view type, raw, flags;
    uint32_t counter = 0;
    if (!reader.string(type))
        return Failure{"truncated signature"};
    if (type != algorithm)
        return Failure{"signature algorithm " + quotedText(type) + " is not taken"};
    if (!reader.string(raw) || raw.size() != kSignatureBytes || (security && !(reader.bytes(1, flags) &&
        reader.uint32(counter))) || !reader.empty())
        return Failure{"malformed " + std::string(algorithm) + " signature"};

    std::string signedData(kMagic);
    putString(signedData, kNamespace);
    putString(signedData, "");
    putString(signedData, signature.hashAlgorithm);
    putString(signedData, {reinterpret_cast<const char*>(digest), digestLength});
    if (security) {
        // A security key signs the digests of its application and of the data, with its flags
        // and counter (big-endian) between them.
        unsigned char application[crypto_hash_sha256_BYTES];
        unsigned char data[crypto_hash_sha256_BYTES];
        crypto_hash_sha256(application, reinterpret_cast<const unsigned char*>(key.application.data()),
                           key.application.size());
        crypto_hash_sha256(data, reinterpret_cast<const unsigned char*>(signedData.data()), signedData.size());
        signedData.assign(reinterpret_cast<const char*>(application), sizeof application);
        signedData.append(flags);
        const char count[4] = {static_cast<char>(counter >> 24), static_cast<char>(counter >> 16),
                               static_cast<char>(counter >> 8), static_cast<char>(counter)};
        signedData.append(count, 4).append(reinterpret_cast<const char*>(data), sizeof data);
    }
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(raw.data()),
                                    reinterpret_cast<const unsigned char*>(signedData.data()), signedData.size(),
                                    key.bytes.data()) != 0)
        return Failure{"signature does not verify"};
    // Judged only once the signature holds: the flags are part of what was signed.
    if (security && presence == Presence::kRequired && (static_cast<unsigned char>(flags[0]) & kUserPresent) == 0)
        return Failure{"signed without a touch of the security key (no user presence)"};
    return std::nullopt;
}

std::string fingerprint(const PublicKey& key)
{
    std::string blob = wireForm(key);
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(blob.data()), blob.size());
    char text[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL_NO_PADDING)];
    sodium_bin2base64(text, sizeof text, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
    return "SHA256:" + std::string(text);
}

}  // namespace sshsig
