// Signatures of command lines, made by one run of OpenSSH's `ssh-keygen -Y sign`.
#include "sign.h"

#include <unistd.h>

#include "output.h"
#include "process.h"
#include "sshsig.h"

namespace {

constexpr std::string_view kHeader = "-----BEGIN SSH SIGNATURE-----\n";
constexpr std::string_view kFooter = "-----END SSH SIGNATURE-----\n";
constexpr size_t kLineLength = 70;  // base64 characters on each armor line, as ssh-keygen wraps them
constexpr std::string_view kHash = "sha512";

size_t field(size_t length)
{
    return 4 + length;
}

}  // namespace

size_t armorSize(const SigningKey& key)
{
    // The signature's own blob: its type, the 64 bytes, and for a security key its flags byte
    // and counter.
    size_t signature = field(key.type.size()) + field(64) + (key.type == "ssh-ed25519" ? 0 : 1 + 4);
    size_t blob = 6 + 4 + field(key.blob.size()) + field(sshsig::kNamespace.size()) + field(0) +
                  field(kHash.size()) + field(signature);
    size_t encoded = (blob + 2) / 3 * 4;
    size_t lines = (encoded + kLineLength - 1) / kLineLength;
    return kHeader.size() + encoded + lines + kFooter.size();
}

Result<std::vector<std::string>> signLines(const std::vector<std::string>& lines, const SigningKey& key,
                                           const ScratchDir& scratch, bool verbose)
{
    std::vector<std::string> argv{"ssh-keygen", "-Y", "sign", "-n", std::string(sshsig::kNamespace), "-f", key.file};
    for (size_t i = 0; i < lines.size(); ++i) {
        // The line in a file, not on standard input: a passphrase prompt without a terminal
        // then finds nothing there to take for the passphrase.
        std::string name = "command-" + std::to_string(i + 1);
        if (Status failed = scratch.write(name, lines[i]))
            return *failed;
        argv.push_back(scratch / name);
    }
    // The user's terminal stays its own; anything else as input is nobody's answer.
    int input = isatty(STDIN_FILENO) ? STDIN_FILENO : -1;
    Result<ToolRun> run = runTool(argv, input, verbose ? ToolErrors::kShown : ToolErrors::kKept);
    if (!run.ok())
        return Failure{run.failure()};
    if (verbose)
        writeAll(STDERR_FILENO, run.value().output);
    if (!succeeded(run.value())) {
        if (!verbose)
            writeAll(STDERR_FILENO, run.value().output);
        return Failure{"ssh-keygen: " + process::waitStatusText(run.value().status)};
    }
    std::vector<std::string> armors;
    for (size_t i = 0; i < lines.size(); ++i) {
        Result<std::string> armor = scratch.read("command-" + std::to_string(i + 1) + ".sig");
        if (!armor.ok())
            return Failure{"ssh-keygen: " + armor.failure()};
        if (!armor.value().starts_with(kHeader) || !armor.value().ends_with(kFooter))
            return Failure{"ssh-keygen: what it wrote is not an SSH signature"};
        armors.push_back(armor.value());
    }
    return armors;
}
