#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace cv::signal {

// The dominant frequency of a stream of any length, in fixed memory: the power spectra of its
// successive 16384-sample stretches (Hann-windowed) are summed, and the strongest bin is
// refined between bins. A stream shorter than one stretch is measured whole, as
// dominantFrequency() does.
class SpectrumPeak {
  public:
    static constexpr std::size_t kSize = 16384;

    explicit SpectrumPeak(double rate) : rate_(rate) { pending_.reserve(kSize); }
    void add(std::span<const float> samples);
    // 0 for silence or too few samples.
    double dominant() const;

  private:
    void analyse();

    double rate_;
    std::vector<float> pending_;
    std::vector<double> power_;  // kSize / 2 bins once a stretch was analysed
    std::size_t stretches_ = 0;
};

}  // namespace cv::signal
