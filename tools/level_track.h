#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>

// The level of a mono stream over time, kept in blocks of 10 ms (160 samples at 16 kHz): enough
// to draw a recording of hours or meter the last moments, at a small part of the samples' size.
namespace cv::frames {

struct Level {
    double peak = 0;  // linear, 1.0 is full scale
    double rms = 0;
};

class LevelTrack {
  public:
    static constexpr std::size_t kBlockSamples = 160;

    // keepBlocks 0 keeps every block; otherwise only the newest keepBlocks.
    explicit LevelTrack(std::size_t keepBlocks = 0) : keep_(keepBlocks) {}

    void add(std::span<const float> samples);
    uint64_t samples() const { return total_; }

    // The level of the blocks that hold samples [from, to); none when no kept block does.
    std::optional<Level> over(uint64_t from, uint64_t to) const;
    // The level of (about) the last n samples.
    std::optional<Level> last(uint64_t n) const {
        return over(total_ > n ? total_ - n : 0, total_);
    }

  private:
    struct Block {
        float peak = 0;
        double sumSquares = 0;
        uint32_t count = 0;
    };
    std::deque<Block> blocks_;  // the last one may be partly filled
    uint64_t firstBlock_ = 0;   // the index of blocks_.front() in the stream
    std::size_t keep_;
    uint64_t total_ = 0;
};

}  // namespace cv::frames
