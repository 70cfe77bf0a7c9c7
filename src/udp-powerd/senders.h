// The permitted senders: the IP addresses and prefixes whose datagrams are acted on, and their keys.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

#include "failure.h"
#include "sshsig.h"

class Senders {
public:
    /// A key listed for senders, with what its line says of it (the options of an
    /// allowed_signers line, and no-touch-required).
    struct Key {
        sshsig::PublicKey key;
        std::string comment;
        bool forThisProgram = true;             // namespaces= leaves udp-powerd in, or is absent
        std::optional<int64_t> validAfter;      // valid-after=, in seconds since the epoch
        std::optional<int64_t> validBefore;     // valid-before=
        sshsig::Presence presence = sshsig::Presence::kRequired;  // kNotRequired: no-touch-required

        bool operator==(const Key&) const = default;
    };

    /// The senders of a prefix (an address is one of 128 bits; IPv4 in its mapped form, so an
    /// IPv4 prefix of N bits is one of 96 + N) and the keys of every line that covers them all.
    /// Senders with keys take only commands signed by one of them; a plain line adds nothing.
    struct Entry {
        in6_addr address;
        unsigned length;
        std::vector<Key> keys;
        std::vector<size_t> lines{};  // with parse's `lines`: the indices there of the lines that cover it
    };

    /// A line of the file as parse read it, for an account of the list (udp-powerd-check): its
    /// number, its pattern's items as written and as the prefixes that entries are, its key.
    struct Line {
        struct Item {
            std::string text;
            in6_addr address;
            unsigned length;
        };
        size_t number = 0;
        std::vector<Item> items;
        std::optional<Key> key;
    };

    /// Parses a senders file's `content`. A line is a pattern, optionally followed by options and
    /// an OpenSSH public key as in an allowed_signers file; "#" starts a comment, white space
    /// around an entry and blank lines are ignored. A pattern is a comma-separated list of IPv4
    /// or IPv6 addresses, prefixes ("192.0.2.0/24") and "*" (any address); a pattern that covers
    /// all of IPv4 or IPv6 takes a key. A line that is anything else fails with
    /// `file:line: ` and what is wrong: `invalid IP address "text"`, `invalid prefix "text":
    /// reason`, `invalid options "text": reason`, `invalid key "text": reason`, or the pattern
    /// that needs a key. With `lines`, each line that holds an entry is put there, and each entry
    /// says which of them cover it; the daemon asks for neither. A line that `previous` (a list
    /// parsed before) had too, the same after its pattern, takes its key from there, not checked
    /// again: the check of the key's curve point is what a long list costs.
    static Result<Senders> parse(std::string_view content, std::string_view file, std::vector<Line>* lines = nullptr,
                                 const Senders* previous = nullptr);

    /// The entry for `address` (IPv6, or IPv4 in its mapped form, as senderAddress gives a
    /// sender's): the most specific one that covers it, with every key that counts for it; null
    /// when it is not permitted.
    const Entry* find(const in6_addr& address) const;

    /// The entry of exactly this address and length (a line's item), or null.
    const Entry* entry(const in6_addr& address, unsigned length) const;

    bool empty() const { return exact_.empty() && prefixes_.empty(); }

    /// How many entries there are, and how many distinct keys they have.
    size_t entryCount() const { return exact_.size() + prefixes_.size(); }
    size_t keyCount() const;

    /// Whether any sender has keys, so that signatures are to be verified.
    bool anyKeys() const;

private:
    struct AddressHash {
        size_t operator()(const in6_addr& address) const;
    };
    struct AddressEqual {
        bool operator()(const in6_addr& a, const in6_addr& b) const;
    };
    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };

    // Single addresses, hashed: one datagram's lookup costs about the same for 1 line or 100,000.
    std::unordered_map<in6_addr, Entry, AddressHash, AddressEqual> exact_;
    std::vector<Entry> prefixes_;  // usually a few, the longest first: the first that covers wins
    // Each keyed line's text after its pattern, and its key, for the next parse.
    std::unordered_map<std::string, Key, TextHash, std::equal_to<>> keyLines_;
};

/// The senders file: the one named by UDP_POWERD_SENDERS_FILE, or `defaultFile` when that is
/// unset or empty.
std::string sendersFile(const char* defaultFile);

/// Whether UDP_POWERD_SENDERS_FILE names the senders file: then it must exist.
bool sendersFileNamed();

/// Reads the permitted senders from `file`, as readSenders does, for a daemon whose own user is
/// `ownUser`: a file that is not there is the empty set when `mayBeAbsent`. `lines` as in parse.
Result<Senders> readSendersFile(const std::string& file, bool mayBeAbsent, uid_t ownUser,
                                std::vector<Senders::Line>* lines = nullptr, const Senders* previous = nullptr);

/// Reads the permitted senders from the file named by UDP_POWERD_SENDERS_FILE, or from
/// `defaultFile` when that is unset or empty. A missing default file is the empty set. A file
/// that is not a regular file, that group or others may write, or that is owned by anyone but
/// root or the effective user is refused; that and any other failure to read or parse gives its
/// description. Lines that `previous` had are taken from it, as Senders::parse does.
Result<Senders> readSenders(const char* defaultFile, const Senders* previous = nullptr);
