// The datagrams out and the answers back: each signed command sent, sent again while no answer
// has come, and the answers that name its command line gathered until the wait ends.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "answer.h"
#include "target.h"

/// One host's answer, read from its datagram.
struct HostAnswer {
    std::string from;    // the answering host's address, as addressText gives it
    std::string text;    // the datagram, which `answer` views
    answer::Answer answer;
    int sentBefore = 0;  // how many times the command had been sent when the answer came
};

/// One signed command and what became of it.
struct Exchange {
    const Target* target = nullptr;
    std::string line;      // the command line
    std::string payload;   // the datagram: the line, a line feed, the armor
    int sends = 0;         // how many times the datagram went out
    std::string failure;   // why it could not be sent; empty when it was
    std::vector<HostAnswer> answers;  // at most one a host: the first that says more than "replayed"
};

/// How the waiting goes.
struct Waiting {
    int totalMs = 3000;   // -w: the whole wait, from the first send
    int resendMs = 300;   // between sends
    int resends = 3;      // the most times a datagram is sent again
};

/// Sends each exchange's datagram from a socket of its own and gathers the answers to it. The
/// same bytes are sent again (never signed anew, which would make another command), every
/// `resendMs` while no answer has come, at most `resends` times. The wait ends when every
/// exchange to a single host has its answer, or after `totalMs`; answers to a broadcast or
/// multicast are gathered for the whole wait. `sent` is called once an exchange's datagram has
/// first gone out.
void exchange(std::vector<Exchange>& exchanges, const Waiting& waiting,
              const std::function<void(const Exchange&)>& sent);

/// Whether `answer` settles its exchange: anything but a "replayed" refusal that may only be the
/// echo of this program's own resend.
bool settles(const HostAnswer& answer);
