#include "audio/frame_stream.h"

#include <sys/uio.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <string>

namespace cv {

FileHandle out{STDOUT_FILENO};
constinit std::mutex writeLock;

// Samples go out in the host's float layout, which is the stream's only on little-endian hosts.
static_assert(std::endian::native == std::endian::little, "frames are written in host order");

void putFrameHeader(unsigned char* at, uint8_t kind, uint32_t count) {
    at[0] = kind;
    for (int i = 0; i < 4; ++i) at[1 + i] = static_cast<unsigned char>(count >> (8 * i));
}

void emit(uint8_t kind, const float* samples, std::ptrdiff_t count) {
    if (count < 1) return;
    // A frame's count field is 32 bits; no producer passes more (the tone caps its length).
    if (static_cast<uint64_t>(count) > UINT32_MAX) return;
    unsigned char header[kFrameHeaderBytes];
    putFrameHeader(header, kind, static_cast<uint32_t>(count));
    // The payload goes straight from the caller's samples: on a little-endian host they are
    // already the stream's bytes. One writev: one system call per frame.
    iovec pieces[2] = {{header, sizeof header},
                       {const_cast<float*>(samples), std::size_t(count) * sizeof(float)}};
    writeLock.lock();
    if (!writeAll(out.fd, pieces, 2)) {
        // Other threads may still be running: end without static destructors, lock held.
        _exit(0);
    }
    writeLock.unlock();
}

void log(std::string_view message) {
    std::string line;
    line.reserve(9 + message.size() + 1);
    line.append("cvaudio: ").append(message).push_back('\n');
    // Nothing can be done about a standard error that cannot be written.
    (void)writeAll(STDERR_FILENO, line.data(), line.size());
}

}  // namespace cv
