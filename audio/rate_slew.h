#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// A 16 kHz mono stream played a little faster or slower: libsoxr's variable-rate resampler at a
// ratio near 1, so that the capture timeline can bring a stream that drifts or lags back to
// its clock without a discontinuity. Its images and aliases lie some 120 dB down.
namespace cv {

class RateSlew {
  public:
    // How far the ratio may go from 1 either way.
    static constexpr double kMaxDeviation = 0.02;

    RateSlew();
    ~RateSlew();
    RateSlew(RateSlew&&) noexcept;
    RateSlew& operator=(RateSlew&&) noexcept;

    // Input samples per output sample from the next call on (held to 1 ± kMaxDeviation), reached
    // gradually over that call's output.
    void setRatio(double ratio);
    double ratio() const { return ratio_; }
    // Appends to `out` what `count` more input samples give.
    void process(const float* in, std::size_t count, std::vector<float>& out);
    // Output samples still owed for input already taken (libsoxr's variable-rate mode works in
    // blocks of a few hundred samples, and its own figure leaves them out).
    double held() const { return owed_ - double(made_); }
    // Forgets what is held (the next input starts from silence); the ratio stays.
    void clear();

  private:
    struct Soxr;
    std::unique_ptr<Soxr> soxr_;
    double ratio_ = 1.0;
    double pendingRatio_ = 1.0;
    double owed_ = 0;    // output the input taken so far gives, at the ratios it was taken at
    uint64_t made_ = 0;  // output handed out
};

}  // namespace cv
