// The key to sign with: which one, whether the daemon can take it, and whether signing with it
// can ask for its passphrase. All of it is known before ssh-keygen runs.
#include "key.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sodium.h>
#include <sys/wait.h>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "errtext.h"
#include "readall.h"
#include "sshsig.h"

namespace {

constexpr std::string_view kEd25519 = "ssh-ed25519";
constexpr std::string_view kSkEd25519 = "sk-ssh-ed25519@openssh.com";
constexpr std::string_view kTaken = "udp-powerd takes ssh-ed25519 and sk-ssh-ed25519@openssh.com keys only";
constexpr std::string_view kDefaultKey = "/.ssh/id_ed25519";  // under $HOME
constexpr std::string_view kLiteralPrefix = "key::";
constexpr std::string_view kOpenSshBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kOpenSshEnd = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view kOpenSshMagic{"openssh-key-v1\0", 15};
constexpr size_t kMostKeyFile = 65536;

// SSH wire-form fields, read one after another; every read checks what is left.
class Reader {
public:
    explicit Reader(std::string_view data) : rest_(data) {}
    std::optional<uint32_t> number()
    {
        if (rest_.size() < 4)
            return std::nullopt;
        auto b = reinterpret_cast<const unsigned char*>(rest_.data());
        uint32_t value = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
        rest_.remove_prefix(4);
        return value;
    }
    std::optional<std::string_view> string()
    {
        std::optional<uint32_t> length = number();
        if (!length || *length > rest_.size())
            return std::nullopt;
        std::string_view value = rest_.substr(0, *length);
        rest_.remove_prefix(*length);
        return value;
    }
    bool prefix(std::string_view expected)
    {
        if (!rest_.starts_with(expected))
            return false;
        rest_.remove_prefix(expected.size());
        return true;
    }
    bool empty() const { return rest_.empty(); }

private:
    std::string_view rest_;
};

std::optional<std::string> base64(std::string_view text)
{
    std::string bytes(text.size(), '\0');
    size_t length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(),
                          "\r\n", &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    bytes.resize(length);
    return bytes;
}

// The type named inside a public key blob, once the blob has the form of a key that the daemon
// takes; or why not.
Result<std::string> blobType(std::string_view blob)
{
    Reader reader(blob);
    std::optional<std::string_view> type = reader.string();
    if (!type)
        return Failure{"malformed public key"};
    if (*type != kEd25519 && *type != kSkEd25519)
        return Failure{"key type " + std::string(*type) + ": " + std::string(kTaken)};
    std::optional<std::string_view> point = reader.string();
    bool application = *type == kEd25519 || reader.string().has_value();
    if (!point || point->size() != 32 || !application || !reader.empty())
        return Failure{"malformed " + std::string(*type) + " public key"};
    return std::string(*type);
}

// "TYPE BASE64 [comment]": the key it names, as far as the daemon takes it.
Result<SigningKey> publicKeyLine(std::string_view line)
{
    size_t blank = line.find(' ');
    std::string_view type = line.substr(0, blank);
    std::string_view rest = blank == std::string_view::npos ? "" : line.substr(blank + 1);
    std::string_view encoded = rest.substr(0, rest.find(' '));
    std::optional<std::string> blob = base64(encoded);
    if (type.empty() || encoded.empty() || !blob)
        return Failure{"not an OpenSSH public key"};
    Result<std::string> inner = blobType(*blob);
    if (!inner.ok())
        return Failure{inner.failure()};
    if (inner.value() != type)
        return Failure{"key type " + std::string(type) + " holds a " + inner.value() + " key"};
    return SigningKey{"", "", inner.value(), *blob, false};
}

// The public key that an OpenSSH private key file carries in the clear, and whether its private
// part is encrypted; or, for the PEM forms of older keys, the type that its header names.
Result<SigningKey> privateKeyFile(std::string_view text)
{
    if (!text.starts_with(kOpenSshBegin)) {
        // PEM: "-----BEGIN RSA PRIVATE KEY-----", "EC", "DSA"; Ed25519 has no such form.
        size_t end = text.find("PRIVATE KEY-----");
        std::string_view kind = text.substr(11, end == std::string_view::npos ? 0 : end - 11);
        if (kind == "RSA " || kind == "EC " || kind == "DSA ")
            return Failure{"key type " + std::string(kind == "RSA " ? "ssh-rsa" : kind == "EC " ? "ecdsa" : "ssh-dss") +
                           ": " + std::string(kTaken)};
        return Failure{"a private key in a form that tells no key type (only OpenSSH's own form does)"};
    }
    size_t end = text.find(kOpenSshEnd);
    if (end == std::string_view::npos)
        return Failure{"malformed OpenSSH private key"};
    std::optional<std::string> bytes = base64(text.substr(kOpenSshBegin.size(), end - kOpenSshBegin.size()));
    if (!bytes)
        return Failure{"malformed OpenSSH private key"};
    Reader reader(*bytes);
    std::optional<std::string_view> cipher, kdf, options, blob;
    std::optional<uint32_t> count;
    if (!reader.prefix(kOpenSshMagic) || !(cipher = reader.string()) || !(kdf = reader.string()) ||
        !(options = reader.string()) || !(count = reader.number()) || *count < 1 || !(blob = reader.string()))
        return Failure{"malformed OpenSSH private key"};
    Result<std::string> type = blobType(*blob);
    if (!type.ok())
        return Failure{type.failure()};
    return SigningKey{"", "", type.value(), std::string(*blob), *cipher != "none"};
}

// The key in the file `path`: a private key or a public key line.
Result<SigningKey> keyFile(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return Failure{"open " + path + ": " + errorText(errno)};
    Result<std::string> content = readAll(fd, kMostKeyFile);
    close(fd);
    if (!content.ok())
        return Failure{"read " + path + ": " + content.failure()};
    const std::string& text = content.value();
    Result<SigningKey> key = text.starts_with("-----BEGIN ") ? privateKeyFile(text)
                                                             : publicKeyLine(text.substr(0, text.find_first_of("\r\n")));
    if (!key.ok())
        return Failure{path + ": " + key.failure()};
    key.value().file = path;
    key.value().shown = path;
    return key;
}

struct AgentKeys {
    bool reached = false;              // an agent answered
    std::vector<SigningKey> keys;      // its keys that the daemon takes, in its order
};

// The keys that `ssh-add -L` lists; a failure only when ssh-add cannot be run.
Result<AgentKeys> agentKeys()
{
    Result<ToolRun> run = runTool({"ssh-add", "-L"}, -1, ToolErrors::kDropped);
    if (!run.ok())
        return Failure{run.failure()};
    AgentKeys agent;
    // Status 1: an agent without keys; 2: no agent.
    agent.reached = WIFEXITED(run.value().status) && WEXITSTATUS(run.value().status) <= 1;
    if (!succeeded(run.value()))
        return agent;
    std::string_view text = run.value().output;
    while (!text.empty()) {
        size_t feed = text.find('\n');
        Result<SigningKey> key = publicKeyLine(text.substr(0, feed));
        if (key.ok())
            agent.keys.push_back(key.value());
        text.remove_prefix(feed == std::string_view::npos ? text.size() : feed + 1);
    }
    return agent;
}

// "TYPE BASE64", the key as a public key file's line has it.
std::string publicKeyLine(const SigningKey& key)
{
    std::string encoded(sodium_base64_ENCODED_LEN(key.blob.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(encoded.data(), encoded.size(), reinterpret_cast<const unsigned char*>(key.blob.data()),
                      key.blob.size(), sodium_base64_VARIANT_ORIGINAL);
    encoded.resize(std::strlen(encoded.c_str()));
    return key.type + " " + encoded;
}

// `key` as a public key file in `scratch`, for ssh-keygen to find the agent's private half by.
Result<SigningKey> agentKey(SigningKey key, const ScratchDir& scratch)
{
    if (Status failed = scratch.write("agent-key.pub", publicKeyLine(key) + "\n"))
        return *failed;
    key.file = scratch / "agent-key.pub";
    return key;
}

bool heldBy(const AgentKeys& agent, const SigningKey& key)
{
    for (const SigningKey& held : agent.keys)
        if (held.blob == key.blob)
            return true;
    return false;
}

bool isLiteral(std::string_view option)
{
    return option.starts_with(kLiteralPrefix) ||
           ((option.starts_with("ssh-") || option.starts_with("sk-") || option.starts_with("ecdsa-")) &&
            option.find(' ') != std::string_view::npos);
}

}  // namespace

Result<SigningKey> chooseKey(const std::optional<std::string>& option, const ScratchDir& scratch)
{
    if (option && isLiteral(*option)) {
        std::string_view literal = *option;
        if (literal.starts_with(kLiteralPrefix))
            literal.remove_prefix(kLiteralPrefix.size());
        Result<SigningKey> key = publicKeyLine(literal);
        std::string shown = quotedText(literal.substr(0, literal.find(' ', literal.find(' ') + 1)));
        if (!key.ok())
            return Failure{shown + ": " + key.failure()};
        key.value().shown = shown;
        Result<AgentKeys> agent = agentKeys();
        if (!agent.ok())
            return Failure{agent.failure()};
        if (!heldBy(agent.value(), key.value()))
            return Failure{shown + ": ssh-agent does not hold this key" +
                           (agent.value().reached ? std::string() : std::string(" (no agent: SSH_AUTH_SOCK)"))};
        return agentKey(key.value(), scratch);
    }
    if (option)
        return keyFile(*option);

    const char* home = std::getenv("HOME");
    std::string file = home != nullptr && *home != '\0' ? home + std::string(kDefaultKey) : "";
    if (!file.empty() && access(file.c_str(), F_OK) == 0)
        return keyFile(file);
    std::string missing = "no key: " + (file.empty() ? std::string("HOME is not set") : file + " does not exist");
    Result<AgentKeys> agent = agentKeys();
    if (!agent.ok())
        return Failure{missing + ", and " + agent.failure()};
    if (!agent.value().keys.empty()) {
        SigningKey chosen = agent.value().keys.front();
        chosen.shown = "ssh-agent's first " + chosen.type + " key";
        return agentKey(chosen, scratch);
    }
    return Failure{missing + (agent.value().reached ? ", and ssh-agent holds no Ed25519 key" : ", and no ssh-agent answers") +
                   "; name one with -i"};
}

Status checkPassphrase(const SigningKey& key)
{
    if (!key.encrypted)
        return std::nullopt;
    // What ssh-keygen can ask with: its askpass program when forced, or with a display; else the
    // controlling terminal. Its standard input is never a way: it is not the user's answer.
    const char* require = std::getenv("SSH_ASKPASS_REQUIRE");
    std::string_view required = require != nullptr ? require : "";
    if (required == "force")
        return std::nullopt;
    auto set = [](const char* name) {
        const char* value = std::getenv(name);
        return value != nullptr && *value != '\0';
    };
    bool display = set("DISPLAY") || set("WAYLAND_DISPLAY");
    if (display && required != "never")
        return std::nullopt;
    int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty >= 0) {
        close(tty);
        return std::nullopt;
    }
    Result<AgentKeys> agent = agentKeys();
    if (agent.ok() && heldBy(agent.value(), key))
        return std::nullopt;
    return Failure{key.shown + ": the key has a passphrase, and there is no terminal to ask for it and no "
                               "ssh-askpass (SSH_ASKPASS_REQUIRE=force, or DISPLAY); add the key to ssh-agent (ssh-add)"};
}

std::string fingerprint(const SigningKey& key)
{
    // The blob has the form of a key that the daemon takes: chooseKey checked it.
    Result<sshsig::PublicKey> parsed = sshsig::parsePublicKey(publicKeyLine(key));
    return parsed.ok() ? sshsig::fingerprint(parsed.value()) : "?";
}
