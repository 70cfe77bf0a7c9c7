// What one sender may do under a senders list, and which of its lines say so.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <string>
#include <vector>

#include "senders.h"

/// The account of `address` (as senderAddress gives a sender's: IPv4 in its mapped form) under
/// `senders`, read from `lines`, at the time `now`: nothing, plain commands, or signed commands
/// with which keys; each with the lines that say so. Text for the console, one line feed after
/// each of its lines.
std::string senderAccount(const Senders& senders, const std::vector<Senders::Line>& lines, const in6_addr& address,
                          int64_t now);
