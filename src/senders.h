// The permitted senders: the IP addresses whose datagrams are acted on.
#pragma once

#include <netinet/in.h>
#include <string>
#include <string_view>
#include <vector>

#include "failure.h"

class Senders {
public:
    /// Parses a senders file's `content`: one IPv4 or IPv6 address per line, "#" starts a
    /// comment, white space around an entry and blank lines are ignored. A line that is anything
    /// else fails with `file:line: invalid IP address "text"`.
    static Result<Senders> parse(std::string_view content, std::string_view file);

    /// Whether `address` is in the set: an IPv6 address, or IPv4 in its mapped form (as
    /// senderAddress gives a sender's), so that an IPv4 entry and its mapped form are the same.
    bool permits(const in6_addr& address) const;

    bool empty() const { return addresses_.empty(); }

private:
    std::vector<in6_addr> addresses_;  // IPv4 in its mapped form, sorted
};

/// Reads the permitted senders from the file named by UDP_POWERD_SENDERS_FILE, or from
/// `defaultFile` when that is unset or empty. A missing default file is the empty set. A file
/// that is not a regular file, that group or others may write, or that is owned by anyone but
/// root or the effective user is refused; that and any other failure to read or parse gives its
/// description.
Result<Senders> readSenders(const char* defaultFile);
