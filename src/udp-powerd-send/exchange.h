// The datagrams out and the answers back: each signed command sent, repeated, backing off, until
// its host says that it is acting, and the answers that may come from its hosts gathered until the
// wait ends, with what was dropped or ignored counted.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "answer.h"
#include "target.h"

/// What one host answered to a command: whether it said it was acting, and its final answer.
struct HostAnswer {
    std::string from;     // the answering host's address, as addressText gives it
    bool acting = false;  // it said "acting": the command passed its checks and its action was to run
    std::string text;     // the final answer's datagram, which `answer` views; empty while none came
    answer::Answer answer;
    int sentBefore = 0;   // how many times the command had been sent when `text` came
};

/// Datagrams that came to a command's socket and were not taken, counted for -v.
struct Ignored {
    int source = 0;     // from an address or port that may not answer (see mayAnswer)
    int notAnswer = 0;  // not an answer, or one to another command line
    int repeated = 0;   // a host's answer of a kind that it had given already
};

/// One signed command and what became of it.
struct Exchange {
    const Target* target = nullptr;
    std::string line;      // the command line
    std::string payload;   // the datagram: the line, a line feed, the armor
    int sends = 0;         // how many times the datagram went out
    std::string failure;   // why it could not be sent; empty when it was
    std::vector<HostAnswer> answers;  // one a host address, in the order in which they came
    Ignored ignored;
    int bufferAsked = 0;   // the receive buffer asked for, in bytes; 0 when the default was kept
    int buffer = 0;        // the receive buffer that the kernel gave, in bytes
    std::optional<uint32_t> dropped;  // datagrams that the kernel dropped for want of room, when known
    bool portUnreachable = false;     // the host said that nothing receives on its port 8822 (ICMP)
};

/// How the waiting goes.
struct Waiting {
    int totalMs = 10000;         // -w: the whole wait, from the first send
    int firstRepeatMs = 500;     // the first repeat; each next one comes twice as long after, up to
    int longestRepeatMs = 2000;  // this
    int afterActingMs = 4000;    // after "acting" without its final answer, between repeats
    int hosts = 1000;            // the hosts that a broadcast or multicast may reach (--expect)
};

/// About how much of a socket's receive buffer one answer takes: the datagram and the kernel's
/// bookkeeping, which the kernel counts too.
inline constexpr int kAnswerRoom = 1024;
/// The answers that a host gives to a command: "acting", then the final one.
inline constexpr int kAnswersPerHost = 2;

/// Sends each exchange's datagram from a socket of its own and gathers the answers to it. For one
/// host the socket is connected to its port 8822, so that nothing else reaches it; for a broadcast
/// or multicast, answers are taken from port 8822 of the hosts that it reaches only, and its
/// receive buffer is sized for `hosts` hosts. The same bytes are sent again (never signed anew,
/// which would make another command) while no answer has come, `firstRepeatMs` after the first,
/// then twice as long after each, up to `longestRepeatMs`; once a host has said "acting", only
/// every `afterActingMs`, which fetches a final answer that was lost; and a broadcast only until
/// any host has answered. The wait ends when every exchange to a single host has its final
/// answer, or after `totalMs`; answers to a broadcast or multicast are gathered for the whole
/// wait. `sent` is called once an exchange's datagram has first gone out.
void exchange(std::vector<Exchange>& exchanges, const Waiting& waiting,
              const std::function<void(const Exchange&)>& sent);

/// Whether `answer` settles its host's outcome: a final answer, but not a "replayed" refusal
/// that may only be the echo of this program's own repeat.
bool settles(const HostAnswer& answer);
