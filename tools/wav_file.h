#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "tools/output_file.h"

namespace cv::frames {

// A 16 kHz mono float32 WAVE file written as the samples come: the header's sizes are filled
// in by finish(). A WAVE file's sizes are 32 bits, so it holds about 18.6 hours; samples past
// that are not written and finish() says so.
class WavWriter {
  public:
    explicit WavWriter(const std::string& path) : file_(path) {}

    OutputFile& file() { return file_; }
    // Starts the file: an empty one, with a header to be completed.
    bool begin();
    void append(std::span<const float> samples);
    // Completes the header. False, with file().error() or tooLong() saying why, when the file
    // could not be written whole.
    bool finish();
    bool tooLong() const { return tooLong_; }
    uint64_t samples() const { return samples_; }

  private:
    bool writeHeader(uint64_t at);

    OutputFile file_;
    bool begun_ = false;
    bool failed_ = false;
    bool tooLong_ = false;
    uint64_t samples_ = 0;
};

}  // namespace cv::frames
