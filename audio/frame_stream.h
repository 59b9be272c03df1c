#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "audio/platform/av.h"
#include "common/write_all.h"

namespace cv {

// Process-wide objects, in the order the program creates them. All four are constant-initialised
// before main() runs, so that order holds trivially; none is ever replaced or freed.
inline constexpr double outRate = 16000.0;  // samples per second of every frame

struct FileHandle {
    int fd;
};
extern FileHandle out;        // standard output, where frames go (tests may point it elsewhere)
extern std::mutex writeLock;  // held while frames are written and nothing else
// 32-bit float, outRate, one channel, non-interleaved: the format of every frame.
inline constexpr av::AudioFormat monoOut{av::CommonFormat::Float32, outRate, 1, false, 0};

inline constexpr uint8_t kSystemKind = 'S';
inline constexpr uint8_t kMicrophoneKind = 'M';

// A frame: the kind byte, the count (u32 little-endian), then the samples in host float layout.
inline constexpr std::size_t kFrameHeaderBytes = 5;
void putFrameHeader(unsigned char* at, uint8_t kind, uint32_t count);
inline std::size_t frameBytes(uint32_t count) {
    return kFrameHeaderBytes + std::size_t(count) * sizeof(float);
}

// Writes one frame in one writev, under writeLock. A count below 1 writes nothing. If writing
// fails (the reader went away) the process ends at once with status 0.
void emit(uint8_t kind, const float* samples, std::ptrdiff_t count);

// Writes "cvaudio: " + message + "\n" to standard error in one write.
void log(std::string_view message);

}  // namespace cv
