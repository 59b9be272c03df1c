#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/frame_reader.h"
#include "tools/level_history.h"
#include "tools/spectrum_peak.h"

// What cvframes keeps of a stream, per kind, and the figures it reports of each. Nothing grows
// with the stream's length: the figures are running sums, and the levels over time are kept in
// a fixed number of bins (level_history.h).
namespace cv::frames {

constexpr double kRate = 16000.0;
// A run of exact zeros this long or longer is no sound data: filled-in silence, a hole.
constexpr uint64_t kMinZeroRun = 16;  // 1 ms
// The runs of exact zeros listed one by one; the rest are counted.
constexpr std::size_t kListedRuns = 20;

struct ZeroRun {
    uint64_t start = 0;  // in samples of its kind
    uint64_t length = 0;
};

struct StreamRecord {
    std::size_t frames = 0;
    uint64_t samples = 0;
    double peak = 0;
    double sumSquares = 0;
    cv::signal::SpectrumPeak spectrum{kRate};
    LevelHistory levels;
    std::vector<ZeroRun> listedRuns;  // the first kListedRuns
    uint64_t runs = 0;
    uint64_t runSamples = 0;
    uint64_t zerosSoFar = 0;  // the exact zeros at the end so far
};

struct StreamSummary {
    std::size_t frames = 0;
    uint64_t samples = 0;
    double seconds = 0;
    double peakDbfs = 0;  // -inf for silence
    double rmsDbfs = 0;
    double dominantHz = 0;  // 0: silent
    uint64_t runs = 0;      // runs of exact zeros of kMinZeroRun or more
    double runSeconds = 0;
    std::vector<ZeroRun> listedRuns;
};

class Recording {
  public:
    void add(const FramePiece& piece);
    // Closes the runs of zeros still open at the end of the input.
    void finish();

    // The kinds that came, 'S' first, then 'M', then any other by its byte.
    std::vector<uint8_t> kinds() const;
    // Null when no frame of that kind came.
    const StreamRecord* stream(uint8_t kind) const;
    // All zero (and silent) when no frame of that kind came.
    StreamSummary summary(uint8_t kind) const;

    // S - M at the end, in samples; 0 unless both came.
    double difference() const;
    // Two frames' worth, in samples: twice the longer mean frame of 'S' and 'M'; 0 unless both
    // came.
    double driftLimit() const;
    // Whether |S - M| at the end passes driftLimit().
    bool drifted() const;
    // When drifted(): where |S - M| passed driftLimit() for good, in samples of the leading
    // kind.
    std::optional<uint64_t> driftFrom() const;
    const DriftHistory& drift() const { return drift_; }

  private:
    void closeRun(StreamRecord& s, uint64_t end);

    std::map<uint8_t, StreamRecord> streams_;
    DriftHistory drift_;
};

// "S (system audio)", "M (microphone)", or the byte in hex for any other kind.
std::string kindName(uint8_t kind);

}  // namespace cv::frames
