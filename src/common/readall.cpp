// Reading a descriptor to its end, the one loop that owns EINTR for every file read whole.
#include "readall.h"

#include <cerrno>
#include <unistd.h>

#include "errtext.h"

Result<std::string> readAll(int fd, size_t most)
{
    std::string content;
    char buffer[4096];
    while (content.size() <= most) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Failure{errorText(errno)};
        if (n == 0)
            break;
        content.append(buffer, static_cast<size_t>(n));
    }
    return content;
}
