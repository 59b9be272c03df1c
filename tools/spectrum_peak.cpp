/*
 * Finds a stream's strongest frequency by summing power over fixed blocks. add() collects samples
 * in pending_, analyse() adds a full block's power to power_ and empties pending_, and dominant()
 * reads the sum. Samples waiting in pending_ count towards the result only while no block has been
 * completed.
 */
#include "tools/spectrum_peak.h"

#include <cmath>
#include <complex>
#include <numbers>

#include "tools/signal_measure.h"

namespace cv::signal {

namespace {

const std::vector<double>& hann() {
    static const std::vector<double> w = [] {
        std::vector<double> v(SpectrumPeak::kSize);
        for (std::size_t i = 0; i < v.size(); ++i) {
            v[i] = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) /
                                        static_cast<double>(v.size()));
        }
        return v;
    }();
    return w;
}

}  // namespace

void SpectrumPeak::add(std::span<const float> samples) {
    while (!samples.empty()) {
        // pending_ is never full here, so n is at least 1 and the loop moves on. With 16000
        // waiting, 1000 new samples split into 384 that complete a stretch and 616 that are kept.
        const std::size_t n = std::min(samples.size(), kSize - pending_.size());
        pending_.insert(pending_.end(), samples.begin(), samples.begin() + n);
        samples = samples.subspan(n);
        if (pending_.size() == kSize) analyse();
    }
}

void SpectrumPeak::analyse() {
    const auto& w = hann();
    std::vector<std::complex<double>> a(kSize);
    for (std::size_t i = 0; i < kSize; ++i) a[i] = w[i] * pending_[i];
    fft(a);
    // Zero-fills on the first stretch; later it changes nothing and the sums carry on.
    power_.resize(kSize / 2);
    for (std::size_t k = 0; k < kSize / 2; ++k) power_[k] += std::norm(a[k]);
    ++stretches_;
    pending_.clear();
}

double SpectrumPeak::dominant() const {
    if (stretches_ == 0) return dominantFrequency(pending_, rate_);
    std::size_t best = 1;
    for (std::size_t k = 1; k < power_.size(); ++k) {
        if (power_[k] > power_[best]) best = k;
    }
    // The 1e-12 magnitude floor of dominantFrequency(), squared for power and scaled by the
    // stretches summed.
    if (power_[best] < 1e-24 * static_cast<double>(stretches_)) return 0;
    double offset = 0;
    if (best + 1 < power_.size()) {
        // On the logarithm of the magnitude, as for one stretch.
        const double l = 0.5 * std::log(power_[best - 1] + 1e-300);
        const double c = 0.5 * std::log(power_[best] + 1e-300);
        const double r = 0.5 * std::log(power_[best + 1] + 1e-300);
        const double d = l - 2 * c + r;
        if (d != 0) offset = 0.5 * (l - r) / d;
    }
    // At a rate of 16000, bin 1024 is 1000 Hz.
    return (static_cast<double>(best) + offset) * rate_ / static_cast<double>(kSize);
}

}  // namespace cv::signal
