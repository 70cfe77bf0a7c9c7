// The senders files that the documents show, made whole for a test.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace test {

/// `lines` with whole keys in place of the shortened ones that the documents show
/// ("ssh-ed25519 AAAAC3...", "sk-ssh-ed25519@openssh.com AAAA..."): `key` and `skKey`, each a
/// type and its base64.
inline std::string withWholeKeys(const std::vector<std::string>& lines, const std::string& key, const std::string& skKey)
{
    std::string out;
    for (std::string line : lines) {
        for (const auto& [shortened, whole] : {std::pair<std::string, std::string>{"ssh-ed25519 AAAAC3", key},
                                               std::pair<std::string, std::string>{"sk-ssh-ed25519@openssh.com AAAA", skKey}}) {
            size_t from = line.find(shortened);
            if (from != std::string::npos)
                line.replace(from, line.find("... ", from) + 3 - from, whole);
        }
        out += line + "\n";
    }
    return out;
}

}  // namespace test
