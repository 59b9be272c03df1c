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

bool writeFrame(uint8_t kind, const float* a, std::size_t na, const float* b, std::size_t nb) {
    const auto n = static_cast<uint32_t>(na + nb);
    unsigned char header[5] = {
        kind, static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
        static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
    // The payload goes straight from the caller's samples: on a little-endian host they are
    // already the stream's bytes. One writev: one system call per frame.
    iovec pieces[3] = {{header, sizeof header},
                       {const_cast<float*>(a), na * sizeof(float)},
                       {const_cast<float*>(b), nb * sizeof(float)}};
    return writeAll(out.fd, pieces, 3);
}

void emit(uint8_t kind, const float* samples, std::ptrdiff_t count) {
    if (count < 1) return;
    // A frame's count field is 32 bits; no producer passes more (the tone caps its length).
    if (static_cast<uint64_t>(count) > UINT32_MAX) return;
    writeLock.lock();
    if (!writeFrame(kind, samples, static_cast<std::size_t>(count), nullptr, 0)) {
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
