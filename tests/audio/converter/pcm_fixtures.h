/*
 * Helpers that feed synthetic PCM to the audio code and collect the frames it writes. A test
 * describes a format, fills buffers from a signal function such as sine, pushes them, and parses
 * what landed in the in-memory file. Capturing swaps the descriptor in the shared out object, so
 * the capture must exist before the first write and outlive the last one.
 */
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/frame_stream.h"
#include "audio/platform/av.h"
#include "tests/support/mem_file.h"
#include "tools/frame_reader.h"

namespace cv::test {

// Points the frame stream at an in-memory file for the life of the object.
class FrameCapture {
  public:
    FrameCapture() : saved_(out.fd) { out.fd = file_.fd(); }
    // The old descriptor goes back before file_ is destroyed, since members are destroyed after
    // this body. Nested captures must end in reverse order.
    ~FrameCapture() { out.fd = saved_; }
    FrameCapture(const FrameCapture&) = delete;
    FrameCapture& operator=(const FrameCapture&) = delete;

    // Every frame written so far.
    std::vector<frames::Frame> frames() const {
        // Parses from the start of the file on each call, so earlier frames are returned again.
        // Leftover bytes or a bad header fail the test without stopping it.
        const std::string bytes = file_.bytes();
        const frames::ParseResult r = frames::parse(bytes);
        EXPECT_EQ(r.truncatedBytes, 0u);
        EXPECT_FALSE(r.badHeaderAt.has_value());
        return r.frames;
    }

  private:
    MemFile file_;
    int saved_;
};

inline av::AudioFormat format(av::CommonFormat type, double rate, uint32_t channels,
                              bool interleaved) {
    return av::AudioFormat{type, rate, channels, interleaved, 0};
}

// A buffer of `frames` frames whose channel c at frame i holds signal(c, i), in [-1, 1].
inline av::PCMBuffer makeBuffer(const av::AudioFormat& f, uint32_t frames,
                                const std::function<double(uint32_t, uint64_t)>& signal,
                                uint64_t firstFrame = 0) {
    std::optional<av::PCMBuffer> b = av::PCMBuffer::make(f, frames);
    // Throws because gtest's ASSERT macros work only in functions returning void.
    if (!b) throw std::runtime_error("PCMBuffer::make failed");
    b->setFrameLength(frames);
    for (uint32_t c = 0; c < f.channelCount; ++c) {
        for (uint32_t i = 0; i < frames; ++i) {
            const double v = signal(c, firstFrame + i);
            // Interleaved channels share block 0: with 2 channels, frame 3 of channel 1 is at
            // index 7. Split channels have a block each, indexed by frame alone.
            const size_t at = f.interleaved ? size_t{i} * f.channelCount + c : i;
            void* block = b->data(f.interleaved ? 0 : c);
            switch (f.commonFormat) {
                case av::CommonFormat::Float32:
                    static_cast<float*>(block)[at] = static_cast<float>(v);
                    break;
                case av::CommonFormat::Float64:
                    static_cast<double*>(block)[at] = v;
                    break;
                case av::CommonFormat::Int16:
                    // 1.0 scales to 32768, one past the int16 range, and is clamped to 32767; -1.0
                    // fits exactly.
                    static_cast<int16_t*>(block)[at] = static_cast<int16_t>(
                        std::lround(std::clamp(v * 32768.0, -32768.0, 32767.0)));
                    break;
                case av::CommonFormat::Int32:
                    static_cast<int32_t*>(block)[at] = static_cast<int32_t>(
                        std::llround(std::clamp(v * 2147483648.0, -2147483648.0, 2147483647.0)));
                    break;
            }
        }
    }
    return std::move(*b);
}

inline std::function<double(uint32_t, uint64_t)> sine(double freq, double rate, double amplitude) {
    // Captures by value, as the returned function outlives these parameters.
    return [=](uint32_t, uint64_t i) {
        return amplitude * std::sin(2 * std::numbers::pi * freq * static_cast<double>(i) / rate);
    };
}

}  // namespace cv::test
