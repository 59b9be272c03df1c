#include "common/write_all.h"

#include <errno.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

namespace cv {

bool writeAll(int fd, const void* data, std::size_t size) {
    iovec piece{const_cast<void*>(data), size};
    return writeAll(fd, &piece, 1);
}

bool writeAll(int fd, iovec* pieces, int count) {
    while (count > 0) {
        if (pieces->iov_len == 0) {
            ++pieces;
            --count;
            continue;
        }
        const ssize_t n = ::writev(fd, pieces, count);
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
        // Past what went out; a partial write goes on from there.
        auto done = static_cast<std::size_t>(n);
        while (count > 0 && done >= pieces->iov_len) {
            done -= pieces->iov_len;
            ++pieces;
            --count;
        }
        if (count > 0) {
            pieces->iov_base = static_cast<unsigned char*>(pieces->iov_base) + done;
            pieces->iov_len -= done;
        }
    }
    return true;
}

}  // namespace cv
