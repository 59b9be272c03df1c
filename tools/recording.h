#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/frame_reader.h"
#include "tools/level_track.h"

// Everything cvframes keeps of a stream, per kind, and the figures it reports of each.
namespace cv::frames {

constexpr double kRate = 16000.0;

struct StreamRecord {
    std::size_t frames = 0;
    std::vector<float> samples;
    LevelTrack levels;
};

struct StreamSummary {
    std::size_t frames = 0;
    std::size_t samples = 0;
    double seconds = 0;
    double peakDbfs = -400;
    double rmsDbfs = -400;
    double dominantHz = 0;  // 0: silent
};

class Recording {
  public:
    void add(const Frame& frame);
    const std::map<uint8_t, StreamRecord>& streams() const { return streams_; }
    // Null when no frame of that kind came.
    const StreamRecord* stream(uint8_t kind) const;
    // All zero (and silent) when no frame of that kind came.
    StreamSummary summary(uint8_t kind) const;

  private:
    std::map<uint8_t, StreamRecord> streams_;
};

// "S (system audio)", "M (microphone)", or the byte in hex for any other kind.
std::string kindName(uint8_t kind);

}  // namespace cv::frames
