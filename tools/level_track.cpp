/*
 * Folds samples into blocks of peak and sum of squares, from which the level of a range is later
 * combined without the samples. add() numbers blocks from the stream's start, and over() keeps to
 * that numbering after old blocks are dropped.
 */
#include "tools/level_track.h"

#include <algorithm>
#include <cmath>

namespace cv::frames {

void LevelTrack::add(std::span<const float> samples) {
    for (std::size_t i = 0; i < samples.size();) {
        if (blocks_.empty() || blocks_.back().count == kBlockSamples) {
            blocks_.emplace_back();
            // The block just opened counts towards keep_; firstBlock_ moves with each drop so that
            // stream indexes still match.
            if (keep_ > 0 && blocks_.size() > keep_) {
                blocks_.pop_front();
                ++firstBlock_;
            }
        }
        Block& b = blocks_.back();
        // With 100 of 160 samples held, 200 new ones go in as 60, then 140.
        const std::size_t n = std::min(samples.size() - i, kBlockSamples - b.count);
        for (std::size_t k = i; k < i + n; ++k) {
            const double v = samples[k];
            b.peak = std::max(b.peak, static_cast<float>(std::fabs(v)));
            b.sumSquares += v * v;
        }
        b.count += static_cast<uint32_t>(n);
        i += n;
    }
    total_ += samples.size();
}

std::optional<Level> LevelTrack::over(uint64_t from, uint64_t to) const {
    if (blocks_.empty() || to <= from) return std::nullopt;
    const uint64_t endBlock = firstBlock_ + blocks_.size();
    // Whole blocks are measured: samples [100, 330) take blocks 0 to 2, so [0, 480).
    const uint64_t b0 = std::max(from / kBlockSamples, firstBlock_);
    const uint64_t b1 = std::min((to - 1) / kBlockSamples + 1, endBlock);
    if (b0 >= b1) return std::nullopt;
    double peak = 0, sum = 0;
    uint64_t count = 0;
    for (uint64_t b = b0; b < b1; ++b) {
        const Block& block = blocks_[static_cast<std::size_t>(b - firstBlock_)];
        peak = std::max(peak, static_cast<double>(block.peak));
        sum += block.sumSquares;
        count += block.count;
    }
    if (count == 0) return std::nullopt;
    return Level{peak, std::sqrt(sum / static_cast<double>(count))};
}

}  // namespace cv::frames
