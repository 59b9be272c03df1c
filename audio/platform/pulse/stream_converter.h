#pragma once

#include <pulse/pulseaudio.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "audio/platform/av.h"

// One monitor stream's sound, recorded at its sink's own rate and channels, turned into the
// tap's format (float32 mono at the tap's rate) by libsoxr: the mean of the channels, then one
// resampler that keeps its state from piece to piece. Asking the server for the tap's format
// instead would put its own resampler in the path (PulseAudio's is far below libsoxr's) and
// re-clock an idle sink; this way the sound is converted once, here.
namespace cv::pulse {

class StreamConverter {
  public:
    // None when the spec is not float32 or the converter cannot be made.
    static std::unique_ptr<StreamConverter> make(const pa_sample_spec& spec, double outRate);

    // Converts `frames` interleaved frames (null: that many frames of silence) and hands on
    // what came out, possibly nothing, to `out`; the pointer is valid for that call only.
    using Out = std::function<void(const float* samples, std::size_t frames)>;
    void push(const float* samples, std::size_t frames, const Out& out);

  private:
    StreamConverter(av::AudioFormat in, av::AudioFormat out, std::unique_ptr<av::Converter> c);

    av::AudioFormat in_;
    av::AudioFormat out_;
    std::unique_ptr<av::Converter> converter_;
    std::optional<av::PCMBuffer> output_;
    std::vector<float> silence_;
};

}  // namespace cv::pulse
