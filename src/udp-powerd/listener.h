// The UDP command listener on port 8822.
#pragma once

/// Reads the permitted senders, opens the socket and handles one datagram after another for the
/// rest of the process's life. A failure to start is a fatal entry and exit status 1.
[[noreturn]] void startUDPServer();
