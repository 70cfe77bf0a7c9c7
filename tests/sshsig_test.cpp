// SSH public keys and signatures: the formats as the real ssh-keygen writes them, and the
// verifier against ssh-keygen's own verdict.
#include "sshsig.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "support.h"

namespace {

std::string decode(const std::string& base64)
{
    std::string out(base64.size(), '\0');
    size_t length = 0;
    EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), base64.data(), base64.size(),
                                "\r\n", &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    out.resize(length);
    return out;
}

std::string encode(const std::string& bytes)
{
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

std::string wireString(const std::string& field)
{
    auto n = static_cast<uint32_t>(field.size());
    return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)} +
           field;
}

const std::string kBegin = "-----BEGIN SSH SIGNATURE-----";
const std::string kEnd = "-----END SSH SIGNATURE-----";

// The blob inside an armored signature.
std::string blobOf(const std::string& armor)
{
    size_t from = armor.find('\n') + 1;
    return decode(armor.substr(from, armor.find(kEnd) - from));
}

// `blob` armored with base64 lines of `width`, line ends `eol`, and a final one or not.
std::string armorOf(const std::string& blob, size_t width = 70, const std::string& eol = "\n", bool final = true)
{
    std::string base64 = encode(blob), out = kBegin + eol;
    for (size_t at = 0; at < base64.size(); at += width)
        out += base64.substr(at, width) + eol;
    return out + kEnd + (final ? eol : "");
}

// An SSHSIG blob from its fields, in wire order.
struct Fields {
    std::string magic = "SSHSIG";
    uint32_t version = 1;
    std::string key, nameSpace = "udp-powerd", reserved, hash = "sha512", signature;

    std::string blob() const
    {
        std::string v{static_cast<char>(version >> 24), static_cast<char>(version >> 16),
                      static_cast<char>(version >> 8), static_cast<char>(version)};
        return magic + v + wireString(key) + wireString(nameSpace) + wireString(reserved) + wireString(hash) +
               wireString(signature);
    }
};

// The fields of a real signature's blob.
Fields fieldsOf(const std::string& armor)
{
    std::string blob = blobOf(armor);
    Fields f;
    size_t at = 10;
    auto next = [&] {
        uint32_t n = 0;
        for (int i = 0; i < 4; ++i)
            n = n << 8 | static_cast<unsigned char>(blob[at++]);
        std::string field = blob.substr(at, n);
        at += n;
        return field;
    };
    f.key = next();
    f.nameSpace = next();
    f.reserved = next();
    f.hash = next();
    f.signature = next();
    return f;
}

std::string firstLine(const std::string& text)
{
    return text.substr(0, text.find('\n'));
}

class SshSig : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!test::SshKeygen::available(&why))
            GTEST_SKIP() << why;
        ASSERT_TRUE(sshsig::initialize() == std::nullopt);
        a = keygen.makeKey("a");
        b = keygen.makeKey("b");
        aPub = firstLine(test::readFile(a + ".pub"));
        bPub = firstLine(test::readFile(b + ".pub"));
        aKey = sshsig::parsePublicKey(aPub).value();
        bKey = sshsig::parsePublicKey(bPub).value();
    }

    test::TempDir dir;
    test::SshKeygen keygen{dir};
    std::string a, b, aPub, bPub;
    sshsig::PublicKey aKey{}, bKey{};
};

TEST_F(SshSig, PublicKeyLines)
{
    std::string e = keygen.makeKey("e", "ecdsa");
    std::string ePub = firstLine(test::readFile(e + ".pub"));
    std::string aBase64 = aPub.substr(12, aPub.find(' ', 12) - 12);
    std::string aBlob = decode(aBase64);
    std::string eBase64 = ePub.substr(ePub.find(' ') + 1, ePub.rfind(' ') - ePub.find(' ') - 1);
    const std::pair<std::string, std::string> cases[] = {
        {aPub, ""},
        {"ssh-ed25519\t" + aBase64, ""},
        {"ssh-ed25519  " + aBase64 + "  two word comment", ""},
        {ePub, "key type \"ecdsa-sha2-nistp256\" is not taken, only ssh-ed25519"},
        {"ssh-rsa " + aBase64, "key type \"ssh-rsa\" is not taken, only ssh-ed25519"},
        {"ssh-ed25519", "no key after ssh-ed25519"},
        {"ssh-ed25519   ", "no key after ssh-ed25519"},
        {"ssh-ed25519 AAAA!!!!", "bad base64 \"AAAA!!!!\""},
        {"ssh-ed25519 " + aBase64.substr(0, aBase64.size() - 1), "bad base64 \"" + aBase64.substr(0, aBase64.size() - 1) + "\""},
        // The type outside is not the type inside.
        {"ssh-ed25519 " + eBase64, "key type \"ecdsa-sha2-nistp256\" is not taken, only ssh-ed25519"},
        {"ssh-ed25519 " + encode(aBlob.substr(0, aBlob.size() - 1)), "malformed ssh-ed25519 key"},
        {"ssh-ed25519 " + encode(aBlob + "x"), "malformed ssh-ed25519 key"},
        {"ssh-ed25519 " + encode(aBlob.substr(0, 2)), "truncated key"},
    };
    for (const auto& [line, failure] : cases) {
        Result<sshsig::PublicKey> key = sshsig::parsePublicKey(line);
        EXPECT_EQ(key.ok() ? "" : key.failure(), failure) << line;
        if (key.ok()) {
            EXPECT_EQ(std::string(key.value().begin(), key.value().end()), aBlob.substr(aBlob.size() - 32)) << line;
        }
    }
    EXPECT_EQ(sshsig::fingerprint(aKey), keygen.fingerprint(a));
}

// The armor in every form that it may take on the way, and its faults.
TEST_F(SshSig, Armor)
{
    std::string signature = keygen.sign(a, "stop 1765000000 192.0.2.7");
    std::string blob = blobOf(signature);
    Fields real = fieldsOf(signature);
    ASSERT_EQ(real.hash, "sha512");
    auto crafted = [&](auto change) {
        Fields f = real;
        change(f);
        return armorOf(f.blob());
    };
    std::string base64 = encode(blob);
    const std::pair<std::string, std::string> cases[] = {
        {signature, ""},
        {armorOf(blob, 70, "\r\n"), ""},
        {armorOf(blob, 70, "\n", false), ""},
        {armorOf(blob, 70, "\r\n", false), ""},
        {armorOf(blob, 64), ""},
        {armorOf(blob, 1), ""},
        {armorOf(blob, 4096), ""},
        {signature.substr(signature.find('\n') + 1), "no BEGIN line"},
        {" " + signature, "no BEGIN line"},
        {signature.substr(0, signature.find(kEnd)), "no END line"},
        {kBegin + "\n" + base64 + kEnd + "\n", "END line does not start a line"},
        {signature + "\n", "text after the END line"},
        {signature + "x", "text after the END line"},
        {kBegin + "\n" + base64.substr(0, base64.size() - 1) + "\n" + kEnd + "\n", "bad base64"},
        {kBegin + "\n" + base64.substr(0, 100) + "\n" + kEnd + "\n", "truncated SSHSIG blob"},
        {kBegin + "\n" + "*" + base64.substr(1) + "\n" + kEnd + "\n", "bad base64"},
        {kBegin + "\n" + base64.substr(0, 8) + " " + base64.substr(8) + "\n" + kEnd + "\n", "bad base64"},
        {crafted([](Fields& f) { f.magic = "SSHSIH"; }), "not an SSHSIG blob"},
        {crafted([](Fields& f) { f.version = 2; }), "SSHSIG version 2 is not supported"},
        {crafted([](Fields& f) { f.version = 0; }), "SSHSIG version 0 is not supported"},
        {crafted([](Fields& f) { f.nameSpace = ""; }), "empty namespace"},
        {armorOf(blob + "x"), "bytes after the SSHSIG blob's last field"},
        {armorOf(blob.substr(0, blob.size() - 1)), "truncated SSHSIG blob"},
    };
    for (const auto& [armor, failure] : cases) {
        Result<sshsig::Signature> parsed = sshsig::parseArmor(armor);
        EXPECT_EQ(parsed.ok() ? "" : parsed.failure(), failure) << armor;
        if (parsed.ok()) {
            EXPECT_EQ(parsed.value().nameSpace, "udp-powerd");
            EXPECT_EQ(parsed.value().signature, real.signature);
        }
    }
}

// The verifier's verdict against ssh-keygen's own, for signatures that ssh-keygen made and for
// ones altered after it.
TEST_F(SshSig, VerifyAgreesWithSshKeygen)
{
    const std::string message = "stop 1765000000 192.0.2.7";
    std::string e = keygen.makeKey("e", "ecdsa");
    std::string good = keygen.sign(a, message);
    Fields real = fieldsOf(good);
    auto crafted = [&](auto change) {
        Fields f = real;
        change(f);
        return armorOf(f.blob());
    };
    struct Case {
        std::string signature;
        std::string message;
        std::vector<sshsig::PublicKey> keys;
        std::string failure;
    };
    const Case cases[] = {
        {good, message, {aKey}, ""},
        {keygen.sign(a, message, "udp-powerd", "sha256"), message, {aKey}, ""},
        {good, message, {bKey, aKey}, ""},
        {crafted([](Fields& f) { f.reserved = "anything"; }), message, {aKey}, ""},  // ignored, as OpenSSH does
        {good, "reboot 1765000000 192.0.2.7", {aKey}, "signature does not verify"},
        {good, "stop 1765000001 192.0.2.7", {aKey}, "signature does not verify"},
        {good, message + "\n", {aKey}, "signature does not verify"},
        {keygen.sign(a, message, "git"), message, {aKey}, "namespace \"git\", not udp-powerd"},
        {good, message, {bKey}, "key " + keygen.fingerprint(a) + " is not listed for this sender"},
        {good, message, {}, "key " + keygen.fingerprint(a) + " is not listed for this sender"},
        {keygen.sign(b, message), message, {aKey}, "key " + keygen.fingerprint(b) + " is not listed for this sender"},
        {keygen.sign(e, message), message, {aKey}, "key type \"ecdsa-sha2-nistp256\" is not taken, only ssh-ed25519"},
        {crafted([](Fields& f) { f.hash = "sha1"; }), message, {aKey}, "hash algorithm \"sha1\" is not taken"},
        {crafted([](Fields& f) { f.hash = "sha256"; }), message, {aKey}, "signature does not verify"},
        {crafted([](Fields& f) { f.signature[f.signature.size() - 1] ^= 1; }), message, {aKey}, "signature does not verify"},
        {crafted([](Fields& f) { f.signature = wireString("ssh-ed448") + f.signature.substr(15); }), message, {aKey},
         "signature algorithm \"ssh-ed448\" is not taken"},
        {crafted([](Fields& f) { f.signature.pop_back(); f.signature[18]--; }), message, {aKey},
         "malformed ssh-ed25519 signature"},
        {crafted([](Fields& f) { f.key = f.signature; }), message, {aKey}, "malformed ssh-ed25519 key"},
    };
    for (const Case& c : cases) {
        Result<sshsig::Signature> parsed = sshsig::parseArmor(c.signature);
        ASSERT_TRUE(parsed.ok()) << parsed.failure();
        Status verdict = sshsig::verify(parsed.value(), c.message, c.keys);
        EXPECT_EQ(verdict ? verdict->text : "", c.failure) << c.signature;
        // ssh-keygen, given the one key A, must agree wherever A is the key in question.
        if (c.keys == std::vector<sshsig::PublicKey>{aKey}) {
            EXPECT_EQ(keygen.verify(aPub, c.message, c.signature), c.failure.empty()) << c.failure;
        }
    }
}

}  // namespace
