/*
 * Gathers sample levels, zero runs and the S - M difference into time bins, and answers questions
 * about a span from the bins it touches. Answers are therefore as coarse as the current bin width.
 */
#include "tools/level_history.h"

#include <algorithm>
#include <cmath>

namespace cv::frames {

void LevelHistory::add(std::span<const float> samples) {
    for (std::size_t i = 0; i < samples.size();) {
        LevelBin& b = bins_.at(total_);
        // Read after at(), which may have doubled the width. At sample 400 with width 160, room is
        // 80.
        const uint64_t room = bins_.width() - total_ % bins_.width();
        const auto n = static_cast<std::size_t>(std::min<uint64_t>(room, samples.size() - i));
        float peak = b.peak;
        double sum = 0;
        for (std::size_t k = i; k < i + n; ++k) {
            const float v = samples[k];
            peak = std::max(peak, std::fabs(v));
            sum += static_cast<double>(v) * v;
        }
        b.peak = peak;
        b.sumSquares += sum;
        b.count += n;
        total_ += n;
        i += n;
    }
}

// Splits the run at bin borders: 300 zeros from sample 100 at width 160 count as 60, 160 and 80.
void LevelHistory::markZeros(uint64_t from, uint64_t length) {
    for (uint64_t at = from, end = from + length; at < end;) {
        const uint64_t width = bins_.width();
        const uint64_t n = std::min(end - at, width - at % width);
        bins_.at(at).zeros += n;
        at += n;
    }
}

std::optional<SpanLevel> LevelHistory::over(uint64_t from, uint64_t to) const {
    const auto [first, end] = bins_.span(from, to);
    SpanLevel level;
    double sum = 0;
    for (std::size_t i = first; i < end; ++i) {
        const LevelBin& b = bins_.bins()[i];
        level.peak = std::max(level.peak, static_cast<double>(b.peak));
        sum += b.sumSquares;
        level.count += b.count;
        level.zeros += b.zeros;
    }
    if (level.count == 0) return std::nullopt;
    // Sums of squares add up across bins where RMS values would not, so the root is taken last.
    level.rms = std::sqrt(sum / static_cast<double>(level.count));
    return level;
}

void DriftHistory::note(uint64_t lead, double difference) {
    DriftBin& b = bins_.at(lead);
    b.merge(DriftBin{difference, true});
}

// Walks back from the end to the last noted bin within the limit. With limit 640, width 160 and
// bins 100, 900, unseen, 1000, the answer is bin 1, sample 160.
std::optional<uint64_t> DriftHistory::beyondSince(double limit) const {
    const auto& bins = bins_.bins();
    std::optional<uint64_t> since;
    // Bins without a note lie between two frames: the difference of the one before holds.
    for (std::size_t i = bins.size(); i-- > 0;) {
        if (!bins[i].seen) continue;
        if (std::abs(bins[i].largest) <= limit) break;
        since = i * bins_.width();
    }
    return since;
}

std::optional<double> DriftHistory::over(uint64_t from, uint64_t to) const {
    const auto [first, end] = bins_.span(from, to);
    DriftBin all;
    for (std::size_t i = first; i < end; ++i) all.merge(bins_.bins()[i]);
    if (!all.seen) return std::nullopt;
    return all.largest;
}

}  // namespace cv::frames
