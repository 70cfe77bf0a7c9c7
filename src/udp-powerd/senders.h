// The permitted senders: the IP addresses whose datagrams are acted on, and their keys.
#pragma once

#include <netinet/in.h>
#include <string>
#include <string_view>
#include <vector>

#include "failure.h"
#include "sshsig.h"

class Senders {
public:
    /// A permitted address and the keys listed for it. An address with keys takes only commands
    /// signed by one of them; a plain line for the same address adds nothing to that.
    struct Entry {
        in6_addr address;
        std::vector<sshsig::PublicKey> keys;
    };

    /// Parses a senders file's `content`: one IPv4 or IPv6 address per line, optionally followed
    /// by an OpenSSH public key ("ssh-ed25519 BASE64 comment"); "#" starts a comment, white space
    /// around an entry and blank lines are ignored. A line that is anything else fails with
    /// `file:line: invalid IP address "text"` or `file:line: invalid key "text": reason`.
    static Result<Senders> parse(std::string_view content, std::string_view file);

    /// The entry for `address` (IPv6, or IPv4 in its mapped form, as senderAddress gives a
    /// sender's), or null when it is not permitted.
    const Entry* find(const in6_addr& address) const;

    bool empty() const { return entries_.empty(); }

    /// Whether any address has keys, so that signatures are to be verified.
    bool anyKeys() const;

private:
    std::vector<Entry> entries_;  // one per address, sorted by it
};

/// Reads the permitted senders from the file named by UDP_POWERD_SENDERS_FILE, or from
/// `defaultFile` when that is unset or empty. A missing default file is the empty set. A file
/// that is not a regular file, that group or others may write, or that is owned by anyone but
/// root or the effective user is refused; that and any other failure to read or parse gives its
/// description.
Result<Senders> readSenders(const char* defaultFile);
