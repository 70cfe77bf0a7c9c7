// SSH public keys and signatures: the formats as the real ssh-keygen writes them, and the
// verifier against ssh-keygen's own verdict.
#include "sshsig.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "support.h"

namespace {

// Turns base64 into bytes through libsodium, skipping CR and LF so that wrapped armor can go in
// unchanged. A decoding fault is recorded as a non-fatal test failure, and the caller still gets a
// string back.
std::string decode(const std::string& base64)
{
    // Three bytes come out of four base64 characters, so a buffer as long as the input is large
    // enough. The real length is known only after decoding, and the string is cut to it below.
    std::string out(base64.size(), '\0');
    size_t length = 0;
    // With a null end pointer libsodium reports an error unless the whole input was consumed, so
    // stray characters after good base64 fail here too.
    EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), base64.data(), base64.size(),
                                "\r\n", &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    out.resize(length);
    return out;
}

// The inverse of decode(): standard base64 with padding, on one line. armorOf() does the wrapping.
std::string encode(const std::string& bytes)
{
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    // The length macro counts the terminating NUL that libsodium writes. Three bytes need 5
    // characters of room, of which 4 are base64, so the last one is dropped here.
    out.resize(out.size() - 1);
    return out;
}

// Puts the field's length before it as four bytes, high byte first, which is how SSH frames
// strings. The 11 characters of "ssh-ed25519" become 00 00 00 0b and the name, 15 bytes in all;
// the offsets used in the cases below count on this.
std::string wireString(const std::string& field)
{
    auto n = static_cast<uint32_t>(field.size());
    return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)} +
           field;
}

// Both marker lines are kept without a line end, so that armorOf() can add whichever one a case
// asks for.
const std::string kBegin = "-----BEGIN SSH SIGNATURE-----";
const std::string kEnd = "-----END SSH SIGNATURE-----";

// The blob inside an armored signature.
std::string blobOf(const std::string& armor)
{
    // The blob starts after the BEGIN line's line feed. The line ends left between here and the
    // END line are skipped by decode().
    size_t from = armor.find('\n') + 1;
    return decode(armor.substr(from, armor.find(kEnd) - from));
}

// `blob` armored with base64 lines of `width`, line ends `eol`, and a final one or not.
std::string armorOf(const std::string& blob, size_t width = 70, const std::string& eol = "\n", bool final = true)
{
    std::string base64 = encode(blob), out = kBegin + eol;
    // `width` must be above zero, or `at` would never advance. A width beyond the length of the
    // base64 gives a single line, since substr() stops at the end of the string.
    for (size_t at = 0; at < base64.size(); at += width)
        out += base64.substr(at, width) + eol;
    return out + kEnd + (final ? eol : "");
}

// An SSHSIG blob from its fields, in wire order.
struct Fields {
    // The magic and the version go into the blob bare; the five fields after them each carry a
    // length. The defaults match what the tests sign with, so fieldsOf() leaves these two alone.
    std::string magic = "SSHSIG";
    uint32_t version = 1;
    std::string key, nameSpace = "udp-powerd", reserved, hash = "sha512", signature;

    // Works out the lengths anew from the current fields. A case can therefore lengthen or empty a
    // field and still get a well-framed blob, so that what is refused is the field's content and
    // not its framing.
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
    // Skips the 6 bytes of magic and the 4 of version, to the length of the key field.
    size_t at = 10;
    // Reads one length and its field, and moves `at` past both. As the position is shared, the
    // calls below must stay in wire order. There are no checks on the lengths, so this is for
    // blobs that ssh-keygen or the software key made.
    auto next = [&] {
        uint32_t n = 0;
        // The cast to unsigned char matters for length bytes of 0x80 and above: a signed char
        // would be extended with one bits and spoil the bytes already gathered.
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

// Drops the line end that a .pub file finishes with, so that the line can be taken apart and
// compared. Text without a line feed comes back whole.
std::string firstLine(const std::string& text)
{
    return text.substr(0, text.find('\n'));
}

// Each test gets a fresh directory with two Ed25519 keys made by ssh-keygen, both as text lines
// and as parsed keys. A is the key that signs in most cases, and B is the wrong one to hold
// against it.
class SshSig : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        // Without a usable ssh-keygen the test is skipped, not failed. The skip returns from
        // SetUp() before any key is made, and gtest then leaves the test body out.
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
    // Must be declared after `dir`: members are built in order of declaration, and this one is
    // built from the directory.
    test::SshKeygen keygen{dir};
    std::string a, b, aPub, bPub;
    sshsig::PublicKey aKey{}, bKey{};
};

TEST_F(SshSig, PublicKeyLines)
{
    std::string e = keygen.makeKey("e", "ecdsa");
    std::string ePub = firstLine(test::readFile(e + ".pub"));
    // "ssh-ed25519 " is 12 characters long, so the base64 starts at 12 and runs to the space
    // before the comment.
    std::string aBase64 = aPub.substr(12, aPub.find(' ', 12) - 12);
    std::string aBlob = decode(aBase64);
    // The ECDSA type name has another length, so the base64 is found as what lies between the
    // first and the last space. That holds while the key's comment is a single word.
    std::string eBase64 = ePub.substr(ePub.find(' ') + 1, ePub.rfind(' ') - ePub.find(' ') - 1);
    // Keys under which no signature verifies: the neutral element (small order), a y that no
    // point of the curve has, and A's point plus the point of order 2 (the library adds them).
    auto keyLine = [](const std::string& point) {
        return "ssh-ed25519 " + encode(wireString("ssh-ed25519") + wireString(point)) + " x@test";
    };
    // Points are encoded as y in little-endian order, so setting the first byte alone gives y = 1,
    // the neutral element, and y = 2.
    std::string neutral(32, '\0'), offCurve(32, '\0');
    neutral[0] = 1;
    offCurve[0] = 2;
    // The field's prime is 2^255 - 19, so y = -1 is 2^255 - 20. In little-endian bytes that is ec,
    // then thirty times ff, then 7f, with the top bit, the sign of x, left clear.
    std::string orderTwo(32, '\xff'), mixed(32, '\0');
    orderTwo[0] = '\xec';  // y = -1
    orderTwo[31] = '\x7f';
    // The last 32 bytes of A's blob are its point. The sum is on the curve and not of small order,
    // so it gets past those two checks and needs the one for the prime-order group.
    ASSERT_EQ(crypto_core_ed25519_add(reinterpret_cast<unsigned char*>(mixed.data()),
                                      reinterpret_cast<const unsigned char*>(aBlob.data() + aBlob.size() - 32),
                                      reinterpret_cast<const unsigned char*>(orderTwo.data())),
              0);
    const std::string kNeverVerifies = "not a valid Ed25519 key (small order, off the curve, or outside the prime-order group)";
    // An empty second string means that the line must parse. A's blob has 51 bytes (4 + 11 + 4 +
    // 32), which is 68 base64 characters without padding, so taking one character off breaks the
    // base64, while taking one byte off the blob gives good base64 with a short key. Two bytes of
    // blob are too few even for the first length.
    const std::pair<std::string, std::string> cases[] = {
        {aPub, ""},
        {"ssh-ed25519\t" + aBase64, ""},
        {"ssh-ed25519  " + aBase64 + "  two word comment", ""},
        {ePub, "key type \"ecdsa-sha2-nistp256\" is not taken, only ssh-ed25519 and sk-ssh-ed25519@openssh.com"},
        {"ssh-rsa " + aBase64, "key type \"ssh-rsa\" is not taken, only ssh-ed25519 and sk-ssh-ed25519@openssh.com"},
        {"ssh-ed25519", "no key after ssh-ed25519"},
        {"ssh-ed25519   ", "no key after ssh-ed25519"},
        {"ssh-ed25519 AAAA!!!!", "bad base64 \"AAAA!!!!\""},
        {"ssh-ed25519 " + aBase64.substr(0, aBase64.size() - 1), "bad base64 \"" + aBase64.substr(0, aBase64.size() - 1) + "\""},
        // The type outside is not the type inside.
        {"ssh-ed25519 " + eBase64, "key type \"ecdsa-sha2-nistp256\" is not taken, only ssh-ed25519 and sk-ssh-ed25519@openssh.com"},
        {"ssh-ed25519 " + encode(aBlob.substr(0, aBlob.size() - 1)), "malformed ssh-ed25519 key"},
        {"ssh-ed25519 " + encode(aBlob + "x"), "malformed ssh-ed25519 key"},
        {"ssh-ed25519 " + encode(aBlob.substr(0, 2)), "truncated key"},
        {keyLine(neutral), kNeverVerifies},
        {keyLine(orderTwo), kNeverVerifies},
        {keyLine(offCurve), kNeverVerifies},
        {keyLine(mixed), kNeverVerifies},
    };
    // The exact text is compared, so a line refused for the wrong reason fails as well. The key's
    // bytes are looked at only after a successful parse, and must be the point at the end of A's
    // blob however the line was spaced.
    for (const auto& [line, failure] : cases) {
        Result<sshsig::PublicKey> key = sshsig::parsePublicKey(line);
        EXPECT_EQ(key.ok() ? "" : key.failure(), failure) << line;
        if (key.ok()) {
            EXPECT_EQ(std::string(key.value().bytes.begin(), key.value().bytes.end()), aBlob.substr(aBlob.size() - 32))
                << line;
        }
    }
    // The fingerprint must be the very text that ssh-keygen prints, since refusals name keys by
    // it.
    EXPECT_EQ(sshsig::fingerprint(aKey), keygen.fingerprint(a));
}

// The armor in every form that it may take on the way, and its faults.
TEST_F(SshSig, Armor)
{
    std::string signature = keygen.sign(a, "stop 1765000000 192.0.2.7");
    std::string blob = blobOf(signature);
    Fields real = fieldsOf(signature);
    ASSERT_EQ(real.hash, "sha512");
    // Starts from a fresh copy of the real fields each time, so that no change leaks into the next
    // case. `change` edits the copy, and blob() then puts right lengths around the result.
    auto crafted = [&](auto change) {
        Fields f = real;
        change(f);
        return armorOf(f.blob());
    };
    // The same blob unwrapped, so that cases can put a character at a known offset without meeting
    // a line end.
    std::string base64 = encode(blob);
    // Built by count, because a "\0" literal would be taken as an empty C string and add nothing.
    const std::string nul(1, '\0');
    // An empty second string means that the armor must parse. The blob has 180 bytes, or 240
    // base64 characters without padding. Cutting those to 100 still decodes, to 75 bytes, but ends
    // inside the namespace, which lies at bytes 69 to 78; hence a truncated blob and not bad
    // base64.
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
        // Base64 and line ends only: no NUL anywhere, no CR but before a line feed.
        {kBegin + "\n" + base64.substr(0, 8) + nul + base64.substr(8) + "\n" + kEnd + "\n", "bad base64"},
        {kBegin + "\n" + base64 + nul + "\n" + kEnd + "\n", "bad base64"},
        {kBegin + "\n" + nul + "\n" + base64 + "\n" + kEnd + "\n", "bad base64"},
        {kBegin + "\n" + base64 + "\n" + nul + kEnd + "\n", "END line does not start a line"},
        {kBegin + "\n" + base64.substr(0, 8) + "\r" + base64.substr(8) + "\n" + kEnd + "\n", "bad base64"},
        {kBegin + "\n" + base64 + "\r\r\n" + kEnd + "\n", "bad base64"},
        {kBegin + "\n" + base64.substr(0, 8) + "\n\n" + base64.substr(8) + "\n" + kEnd + "\n", ""},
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
        // For forms that parse, the signature must come out byte for byte as in the original, so
        // that wrapping and line ends have no influence on what is verified.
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
        // The verifier takes one listed key and compares it with the key inside the signature, so
        // a mismatch is reported as such and not as a failed verification.
        sshsig::PublicKey key;  // the listed key
        std::string failure;
    };
    // In the 83 bytes of the signature field the algorithm takes the first 15, the length 64 the
    // next 4, and the raw signature the rest. So substr(15) keeps all but the algorithm, and
    // lowering byte 18 from 64 to 63 after dropping a byte keeps the framing consistent while the
    // signature is too short. Using that field as the key gives the right type name with 64 bytes
    // where a key has 32.
    const Case cases[] = {
        {good, message, aKey, ""},
        {keygen.sign(a, message, "udp-powerd", "sha256"), message, aKey, ""},
        {crafted([](Fields& f) { f.reserved = "anything"; }), message, aKey, ""},  // ignored, as OpenSSH does
        // A length with its low byte at 0x80 or above is read as the unsigned number that it is.
        {crafted([](Fields& f) { f.reserved = std::string(200, 'r'); }), message, aKey, ""},
        {good, "reboot 1765000000 192.0.2.7", aKey, "signature does not verify"},
        {good, "stop 1765000001 192.0.2.7", aKey, "signature does not verify"},
        {good, message + "\n", aKey, "signature does not verify"},
        {keygen.sign(a, message, "git"), message, aKey, "namespace \"git\", not udp-powerd"},
        {good, message, bKey, "key " + keygen.fingerprint(a) + " is not " + keygen.fingerprint(b)},
        {keygen.sign(b, message), message, aKey, "key " + keygen.fingerprint(b) + " is not " + keygen.fingerprint(a)},
        {keygen.sign(e, message), message, aKey, "key type \"ecdsa-sha2-nistp256\" is not taken, only ssh-ed25519 and sk-ssh-ed25519@openssh.com"},
        {crafted([](Fields& f) { f.hash = "sha1"; }), message, aKey, "hash algorithm \"sha1\" is not taken"},
        {crafted([](Fields& f) { f.hash = "sha256"; }), message, aKey, "signature does not verify"},
        {crafted([](Fields& f) { f.signature[f.signature.size() - 1] ^= 1; }), message, aKey, "signature does not verify"},
        {crafted([](Fields& f) { f.signature = wireString("ssh-ed448") + f.signature.substr(15); }), message, aKey,
         "signature algorithm \"ssh-ed448\" is not taken"},
        {crafted([](Fields& f) { f.signature.pop_back(); f.signature[18]--; }), message, aKey,
         "malformed ssh-ed25519 signature"},
        {crafted([](Fields& f) { f.key = f.signature; }), message, aKey, "malformed ssh-ed25519 key"},
    };
    for (const Case& c : cases) {
        Result<sshsig::Signature> parsed = sshsig::parseArmor(c.signature);
        // The faults in this table lie beyond the armor, so parsing has to succeed for each case.
        // ASSERT stops here because value() below needs a parsed signature.
        ASSERT_TRUE(parsed.ok()) << parsed.failure();
        // An empty Status means that the signature holds; otherwise its text says why not.
        Status verdict = sshsig::verify(parsed.value(), c.message, c.key);
        EXPECT_EQ(verdict ? verdict->text : "", c.failure) << c.signature;
        // ssh-keygen, given the one key A, must agree wherever A is the key in question.
        if (c.key == aKey) {
            // Only yes or no is compared, as the two word their refusals differently. The case
            // that lists B is left out: ssh-keygen is given A's line and would accept that
            // signature, while verify() refuses it for not being B's.
            EXPECT_EQ(keygen.verify(aPub, c.message, c.signature), c.failure.empty()) << c.failure;
        }
    }
}

// FIDO2 security keys (sk-ssh-ed25519@openssh.com), signing in software: ssh-keygen judges each
// signature first. This verifier differs only in requiring the touch unless it is waived.
TEST_F(SshSig, SecurityKeySignatures)
{
    test::SoftwareSecurityKey sk;
    std::string line = sk.publicLine("fido@test");
    std::string comment;
    // The optional second argument receives the text after the key, which parsing otherwise leaves
    // unreported.
    Result<sshsig::PublicKey> key = sshsig::parsePublicKey(line, &comment);
    ASSERT_TRUE(key.ok()) << key.failure();
    EXPECT_EQ(comment, "fido@test");
    EXPECT_EQ(key.value().type, sshsig::PublicKey::Type::kSecurityKey);
    EXPECT_EQ(key.value().application, "ssh:");
    // The software key exists only in memory, so its line is written out for ssh-keygen to read.
    // fingerprint() is then given the path without ".pub", as for the keys made by makeKey().
    test::writeFile(dir / "sk.pub", line + "\n");
    EXPECT_EQ(sshsig::fingerprint(key.value()), keygen.fingerprint(dir / "sk"));

    // Its line's faults: the type outside not the one inside, and a blob without its application
    // or with bytes after it.
    std::string skBase64 = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
    // This blob ends with the application, a length of 4 bytes and the 4 characters "ssh:".
    // Cutting 8 bytes below therefore removes exactly that field and leaves the type and the point
    // whole.
    std::string skBlob = decode(skBase64);
    std::string aBase64 = aPub.substr(12, aPub.find(' ', 12) - 12);
    const std::pair<std::string, std::string> lines[] = {
        {"ssh-ed25519 " + skBase64, "key type \"ssh-ed25519\" outside, \"sk-ssh-ed25519@openssh.com\" inside"},
        {"sk-ssh-ed25519@openssh.com " + aBase64, "key type \"sk-ssh-ed25519@openssh.com\" outside, \"ssh-ed25519\" inside"},
        {"sk-ssh-ed25519@openssh.com " + encode(skBlob.substr(0, skBlob.size() - 8)),
         "malformed sk-ssh-ed25519@openssh.com key"},
        {"sk-ssh-ed25519@openssh.com " + encode(skBlob + "x"), "malformed sk-ssh-ed25519@openssh.com key"},
        {"sk-ssh-ed25519@openssh.com", "no key after sk-ssh-ed25519@openssh.com"},
    };
    for (const auto& [text, failure] : lines) {
        Result<sshsig::PublicKey> parsed = sshsig::parsePublicKey(text);
        EXPECT_EQ(parsed.ok() ? "" : parsed.failure(), failure) << text;
    }

    const std::string message = "stop 1765000000 192.0.2.7";
    const std::string noTouch = "signed without a touch of the security key (no user presence)";
    const std::string bad = "signature does not verify";
    using Signing = test::SoftwareSecurityKey::Signing;
    // Flags of 0x00 mean that no touch was recorded. The fields are kept because one case sends
    // them as they are and another alters the flag in them.
    Fields untouched = fieldsOf(sk.sign(message, Signing{0x00}));
    // Signs the message afresh, with the touch flag set by default, before applying the change;
    // the crafted case about the flag replaces that signature with the untouched one.
    auto crafted = [&](auto change) {
        Fields f = fieldsOf(sk.sign(message));
        change(f);
        return armorOf(f.blob());
    };
    struct Case {
        const char* what;
        std::string signature;
        bool sshKeygen;           // whether ssh-keygen -Y verify takes it
        // The two verdicts differ only where a good signature lacks the touch. A broken or
        // malformed one has the same text in both, so waiving the touch must not let anything else
        // through.
        std::string required;     // this verifier's verdict when a touch is required
        std::string notRequired;  // and when the key's line waives it
    };
    // Flag 0x01 is the touch and 0x04 is user verification, which does not stand in for a touch.
    // The signature field is the algorithm (30 bytes), the raw signature with its length, one byte
    // of flags and four of counter, so the flags are at size - 5. They are signed, as is the
    // counter: setting the touch afterwards breaks the signature. The counter 0x01020304 reads
    // differently in each byte order, which 0 would not.
    const Case cases[] = {
        {"touched", sk.sign(message), true, "", ""},
        {"touched, counter 0", sk.sign(message, Signing{0x01, 0}), true, "", ""},
        {"touched and verified", sk.sign(message, Signing{0x05}), true, "", ""},
        {"no touch", armorOf(untouched.blob()), true, noTouch, ""},
        {"verified, no touch", sk.sign(message, Signing{0x04}), true, noTouch, ""},
        {"touch flag set after signing",
         crafted([&](Fields& f) { f.signature = untouched.signature; f.signature[f.signature.size() - 5] = 0x01; }),
         false, bad, bad},
        {"wrong application hash", sk.sign(message, Signing{0x01, 7, "ssh:other"}), false, bad, bad},
        {"counter in the wrong byte order", sk.sign(message, Signing{0x01, 0x01020304, "", true}), false, bad, bad},
        {"another message", sk.sign("reboot 1765000000 192.0.2.7"), false, bad, bad},
        {"plain algorithm name", crafted([](Fields& f) { f.signature = wireString("ssh-ed25519") + f.signature.substr(30); }),
         false, "signature algorithm \"ssh-ed25519\" is not taken", "signature algorithm \"ssh-ed25519\" is not taken"},
        {"a byte after the counter", crafted([](Fields& f) { f.signature += 'x'; }), false,
         "malformed sk-ssh-ed25519@openssh.com signature", "malformed sk-ssh-ed25519@openssh.com signature"},
        {"no counter", crafted([](Fields& f) { f.signature.resize(f.signature.size() - 4); }), false,
         "malformed sk-ssh-ed25519@openssh.com signature", "malformed sk-ssh-ed25519@openssh.com signature"},
    };
    for (const Case& c : cases) {
        // Checks the case itself first: if ssh-keygen disagrees with the table, the software key
        // or the crafted bytes are at fault, before this verifier is asked.
        EXPECT_EQ(keygen.verify(line, message, c.signature), c.sshKeygen) << c.what;
        Result<sshsig::Signature> parsed = sshsig::parseArmor(c.signature);
        ASSERT_TRUE(parsed.ok()) << c.what << ": " << parsed.failure();
        // Called without a Presence argument, so this also pins down that a touch is required by
        // default.
        Status required = sshsig::verify(parsed.value(), message, key.value());
        Status waived = sshsig::verify(parsed.value(), message, key.value(), sshsig::Presence::kNotRequired);
        EXPECT_EQ(required ? required->text : "", c.required) << c.what;
        EXPECT_EQ(waived ? waived->text : "", c.notRequired) << c.what;
    }

    // The same 32 bytes as a plain key, or with another application, are other keys.
    sshsig::PublicKey plain = key.value(), other = key.value();
    // The type and the application change while the 32 bytes stay, so a verifier comparing the
    // bytes alone would accept both keys.
    plain.type = sshsig::PublicKey::Type::kEd25519;
    plain.application.clear();
    other.application = "ssh:other";
    Result<sshsig::Signature> parsed = sshsig::parseArmor(sk.sign(message));
    for (const sshsig::PublicKey& listed : {plain, other}) {
        // The refusal names both fingerprints, which also shows that a fingerprint covers the type
        // and the application: taken over the 32 bytes alone, the two would read the same.
        Status verdict = sshsig::verify(parsed.value(), message, listed);
        EXPECT_EQ(verdict ? verdict->text : "",
                  "key " + sshsig::fingerprint(key.value()) + " is not " + sshsig::fingerprint(listed));
    }
}

}  // namespace
