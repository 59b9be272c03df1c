#include "common/write_all.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

namespace cv {

bool writeAll(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // A descriptor someone made non-blocking: wait for room. A reader that is gone
                // wakes the poll, and the next write reports it.
                pollfd want{fd, POLLOUT, 0};
                if (::poll(&want, 1, -1) < 0 && errno != EINTR) return false;
                continue;
            }
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace cv
