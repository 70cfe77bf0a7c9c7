// Readiness notification to the service manager that started the process.
#pragma once

#include "failure.h"

/// Sends "READY=1" in one datagram to the AF_UNIX socket named by NOTIFY_SOCKET: a path, or an
/// abstract name written with a leading "@". Success, with nothing sent, when NOTIFY_SOCKET is
/// unset or empty; otherwise the failure `notify SOCKET: CALL: error`.
[[nodiscard]] Status notifyReady();
