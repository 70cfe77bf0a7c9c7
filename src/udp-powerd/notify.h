// Notifications to the service manager that started the process: readiness and status.
#pragma once

#include <string_view>

#include "failure.h"

/// Sends "READY=1" and "STATUS=" with `status` (what `systemctl status` shows), as two lines
/// of one datagram, to the AF_UNIX socket named by NOTIFY_SOCKET: a path, or an abstract name
/// written with a leading "@". Success, with nothing sent, when NOTIFY_SOCKET is unset or empty;
/// otherwise the failure `notify SOCKET: CALL: error`.
[[nodiscard]] Status notifyReady(std::string_view status);

/// Sends "STATUS=" with `status` in one datagram, as notifyReady does.
[[nodiscard]] Status notifyStatus(std::string_view status);
