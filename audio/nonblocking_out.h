#pragma once

#include <sys/types.h>
#include <sys/uio.h>

namespace cv {

// Standard output for a thread that must never wait for the reader: a write that would block
// writes what fits and returns. A pipe, FIFO or terminal is opened anew without blocking (its
// own open file, so the flags the parent sees stay as they are); a socket is written with
// MSG_DONTWAIT; a regular file never waits for a reader and is written as it is.
class NonBlockingOut {
  public:
    explicit NonBlockingOut(int fd);
    ~NonBlockingOut();
    NonBlockingOut(const NonBlockingOut&) = delete;
    NonBlockingOut& operator=(const NonBlockingOut&) = delete;

    // False when no non-blocking write could be set up (no /proc): then every write may wait.
    bool usable() const { return usable_; }
    // Bytes written, 0 when nothing fits now, -1 when the write failed (the reader went away).
    ssize_t write(const iovec* pieces, int count);

  private:
    int fd_ = -1;
    int own_ = -1;  // the descriptor opened anew, if one was
    bool socket_ = false;
    bool usable_ = false;
};

}  // namespace cv
