#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <string_view>

namespace cv {

// Writes every byte to fd: retries partial writes and EINTR, and waits for room when fd is
// non-blocking, as a blocking write would. False on any other error (a reader that went away).
bool writeAll(int fd, const void* data, std::size_t size);

// The same for a frame in pieces: one writev for all of them (more only after a partial write),
// so the pieces leave together, in order.
bool writeAll(int fd, iovec* pieces, int count);

inline bool writeAll(int fd, std::string_view text) {
    return writeAll(fd, text.data(), text.size());
}

}  // namespace cv
