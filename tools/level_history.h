#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// The levels of a whole stream, for the picture, in a fixed amount of memory whatever its
// length: bins start at 10 ms, and whenever they would pass kMaxBins, neighbours are merged and
// the bins twice as long. Once the bins have grown, a picture column covers nearly four of
// them or more, so no column reaches more than a bin past its own time.
namespace cv::frames {

template <class Bin>
class DoublingBins {
  public:
    static constexpr std::size_t kMaxBins = 8192;
    static constexpr uint64_t kFirstWidth = 160;  // samples: 10 ms at 16 kHz

    // The bin that holds sample `position`; every bin before it exists.
    Bin& at(uint64_t position) {
        while (position / width_ >= kMaxBins) merge();
        const auto index = static_cast<std::size_t>(position / width_);
        if (index >= bins_.size()) bins_.resize(index + 1);
        return bins_[index];
    }
    uint64_t width() const { return width_; }
    const std::vector<Bin>& bins() const { return bins_; }

    // The bins that samples [from, to) touch, as indexes [first, end).
    std::pair<std::size_t, std::size_t> span(uint64_t from, uint64_t to) const {
        if (to <= from) return {0, 0};
        const auto first = static_cast<std::size_t>(from / width_);
        const auto end =
            std::min<std::size_t>(bins_.size(), static_cast<std::size_t>((to - 1) / width_ + 1));
        return {first, std::max(first, end)};
    }

  private:
    void merge() {
        std::vector<Bin> merged((bins_.size() + 1) / 2);
        for (std::size_t i = 0; i < bins_.size(); ++i) merged[i / 2].merge(bins_[i]);
        bins_.swap(merged);
        width_ *= 2;
    }

    std::vector<Bin> bins_;
    uint64_t width_ = kFirstWidth;
};

struct LevelBin {
    float peak = 0;
    double sumSquares = 0;
    uint64_t count = 0;
    uint64_t zeros = 0;  // samples in runs of exact zeros of 1 ms or more
    void merge(const LevelBin& o) {
        peak = std::max(peak, o.peak);
        sumSquares += o.sumSquares;
        count += o.count;
        zeros += o.zeros;
    }
};

struct SpanLevel {
    double peak = 0;  // linear
    double rms = 0;
    uint64_t count = 0;
    uint64_t zeros = 0;
};

class LevelHistory {
  public:
    // Appends samples; they follow those added before.
    void add(std::span<const float> samples);
    // Marks [from, from + length) as a run of exact zeros.
    void markZeros(uint64_t from, uint64_t length);
    uint64_t samples() const { return total_; }
    // The level of the bins that samples [from, to) touch; none when no bin does.
    std::optional<SpanLevel> over(uint64_t from, uint64_t to) const;

  private:
    DoublingBins<LevelBin> bins_;
    uint64_t total_ = 0;
};

// How far 'S' runs ahead of 'M' (S - M, in samples) over the recording, where the recording's
// time is the sample count of the kind that leads at that moment.
struct DriftBin {
    double largest = 0;  // the difference of the largest size seen in the bin, with its sign
    bool seen = false;
    void merge(const DriftBin& o) {
        if (o.seen && (!seen || std::abs(o.largest) > std::abs(largest))) largest = o.largest;
        seen = seen || o.seen;
    }
};

class DriftHistory {
  public:
    void note(uint64_t lead, double difference);
    // Where the stretch began (in samples of the leading kind) over which |S - M| stayed
    // beyond `limit` up to the end; none when it is within the limit at the end. A moment
    // beyond it that passes (the two kinds' frames come in bursts) is no drift.
    std::optional<uint64_t> beyondSince(double limit) const;
    // The largest |S - M| within samples [from, to), with its sign; none when nothing was seen.
    std::optional<double> over(uint64_t from, uint64_t to) const;

  private:
    DoublingBins<DriftBin> bins_;
};

}  // namespace cv::frames
