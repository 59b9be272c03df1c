#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "audio/frame_sink.h"
#include "audio/platform/av.h"

namespace cv {

// Builds the converter for a format; the real one is av::makeConverter, tests pass their own.
using ConverterFactory =
    std::function<std::unique_ptr<av::Converter>(const av::AudioFormat&, const av::AudioFormat&)>;

// Turns any PCM buffer of one source into 16 kHz mono float and emits it as one frame of the
// source's kind, or hands it to `sink` when there is one (the capture timeline). One converter
// is kept while the input format stays the same.
class To16k {
  public:
    explicit To16k(uint8_t kind, ConverterFactory factory = av::makeConverter,
                   std::shared_ptr<FrameSink> sink = nullptr);

    // Converts the buffer and emits what the converter produced, if anything. The buffer is not
    // referred to after the call.
    void push(const av::PCMBuffer& buffer);

  private:
    uint8_t kind_;
    std::unique_ptr<av::Converter> converter;
    std::optional<av::AudioFormat> inFormat;
    ConverterFactory factory_;
    std::shared_ptr<FrameSink> sink_;
    std::optional<av::PCMBuffer> output;
};

}  // namespace cv
