#include "audio/frame_stream.h"

#include <unistd.h>

#include <bit>
#include <cstring>
#include <string>

namespace cv {

FileHandle out{STDOUT_FILENO};
constinit std::mutex writeLock;

// Samples go out in the host's float layout, which is the stream's only on little-endian hosts.
static_assert(std::endian::native == std::endian::little, "frames are written in host order");

void emit(uint8_t kind, const float* samples, std::ptrdiff_t count) {
    if (count < 1) return;
    // A frame's count field is 32 bits; no producer passes more (the tone caps its length).
    if (static_cast<uint64_t>(count) > UINT32_MAX) return;
    const auto n = static_cast<uint32_t>(count);
    const unsigned char header[5] = {
        kind, static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
        static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
    // The payload is written straight from the caller's samples: on a little-endian host they are
    // already the stream's bytes, and the caller keeps them alive until emit returns.
    writeLock.lock();
    if (!writeAll(out.fd, header, sizeof header) ||
        !writeAll(out.fd, samples, static_cast<std::size_t>(n) * sizeof(float))) {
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
