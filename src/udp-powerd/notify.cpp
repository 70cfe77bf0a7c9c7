// Notifications to the service manager that started the process: readiness and status.
#include "notify.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "errtext.h"

namespace {

constexpr const char* kSocketVariable = "NOTIFY_SOCKET";
constexpr std::string_view kReady = "READY=1\n";
constexpr std::string_view kStatus = "STATUS=";

// The protocol's one datagram, holding `message`: lines of NAME=value.
Status notify(const std::string& message)
{
    const char* name = std::getenv(kSocketVariable);
    if (name == nullptr || *name == '\0')
        return std::nullopt;
    std::string failure = "notify " + std::string(name) + ": ";

    // The protocol is one datagram. The kernel attaches the sender's credentials for a receiver
    // that asks for them (SO_PASSCRED), so nothing but the text is sent.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string_view path = name;
    if (path.front() != '/' && path.front() != '@')
        return Failure{failure + errorText(EAFNOSUPPORT)};
    // sun_path needs no terminating NUL: the length passed to sendto ends the name, so a name
    // may fill it.
    if (path.size() > sizeof address.sun_path)
        return Failure{failure + errorText(ENAMETOOLONG)};
    std::memcpy(address.sun_path, path.data(), path.size());
    if (path.front() == '@')
        address.sun_path[0] = '\0';  // an abstract name: its length is all that ends it
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());

    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return Failure{failure + "socket: " + errorText(errno)};
    // Never waits: a receiver whose queue is full would hold the listener before it serves.
    ssize_t sent;
    do
        sent = sendto(fd, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                      reinterpret_cast<sockaddr*>(&address), length);
    while (sent < 0 && errno == EINTR);
    int err = errno;
    close(fd);
    if (sent < 0)
        return Failure{failure + "sendto: " + errorText(err)};
    return std::nullopt;
}

// A value is one line: a line feed in it would end the assignment there.
std::string statusLine(std::string_view status)
{
    std::string line = std::string(kStatus) + std::string(status);
    std::replace(line.begin(), line.end(), '\n', ' ');
    return line;
}

}  // namespace

Status notifyReady(std::string_view status)
{
    return notify(std::string(kReady) + statusLine(status));
}

Status notifyStatus(std::string_view status)
{
    return notify(statusLine(status));
}
