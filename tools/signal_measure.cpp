/*
 * Measures the level and frequency content of a block of samples. toneAmplitude() correlates the
 * block with one given frequency under a kaiser() window, while dominantFrequency() searches the
 * whole spectrum from fft(). loudestWindow() slides toneAmplitude() along a longer signal. No
 * state is kept between calls.
 */
#include "tools/signal_measure.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <vector>

namespace cv::signal {

namespace {

// Sums the power series, getting each term from the last by the factor (x / 2k)^2. For x = 20 the
// terms grow until k = 10 and then shrink; the loop stops once a term is too small to change the
// sum.
double besselI0(double x) {
    double sum = 1, term = 1;
    for (int k = 1; k < 200; ++k) {
        term *= (x / (2 * k)) * (x / (2 * k));
        sum += term;
        if (term < sum * 1e-17) break;
    }
    return sum;
}

std::vector<double> kaiser(std::size_t n, double beta) {
    std::vector<double> w(n);
    const double denom = besselI0(beta);
    for (std::size_t i = 0; i < n; ++i) {
        // r runs from -1 to 1: five points give -1, -0.5, 0, 0.5, 1. A single point takes the
        // centre, which avoids a division by zero.
        const double r = n > 1 ? 2.0 * i / (n - 1) - 1.0 : 0.0;
        w[i] = besselI0(beta * std::sqrt(std::max(0.0, 1 - r * r))) / denom;
    }
    return w;
}

}  // namespace

void fft(std::vector<std::complex<double>>& a) {
    const std::size_t n = a.size();
    // j is i with its bits mirrored, counted up from the top bit. For n = 8, i = 1, 2, 3 gives j =
    // 4, 2, 6; the test i < j swaps a pair once and not back again.
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const double angle = -2 * std::numbers::pi / static_cast<double>(len);
        const std::complex<double> wlen(std::cos(angle), std::sin(angle));
        for (std::size_t i = 0; i < n; i += len) {
            std::complex<double> w(1);
            for (std::size_t k = 0; k < len / 2; ++k) {
                const auto u = a[i + k], v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
                w *= wlen;
            }
        }
    }
}

double peak(std::span<const float> x) {
    double p = 0;
    for (float v : x) p = std::max(p, std::fabs(static_cast<double>(v)));
    return p;
}

double rms(std::span<const float> x) {
    if (x.empty()) return 0;
    double sum = 0;
    for (float v : x) sum += static_cast<double>(v) * v;
    return std::sqrt(sum / static_cast<double>(x.size()));
}

double dbfs(double level) {
    return level > 0 ? 20 * std::log10(level) : -std::numeric_limits<double>::infinity();
}

double toneAmplitude(std::span<const float> x, double freq, double rate) {
    if (x.empty()) return 0;
    const auto w = kaiser(x.size(), 20.0);
    const double step = 2 * std::numbers::pi * freq / rate;
    double re = 0, im = 0, wsum = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double phase = step * static_cast<double>(i);
        re += w[i] * x[i] * std::cos(phase);
        im -= w[i] * x[i] * std::sin(phase);
        wsum += w[i];
    }
    // A real sine splits evenly between +freq and -freq, hence the 2; dividing by wsum undoes the
    // window's gain. An amplitude of 0.5 gives a hypot of about 0.25 * wsum, and so 0.5.
    return 2 * std::hypot(re, im) / wsum;
}

double dominantFrequency(std::span<const float> x, double rate) {
    std::size_t n = 1;
    while (n * 2 <= x.size() && n < 65536) n *= 2;
    if (n < 64) return 0;
    // 100000 samples give n = 65536 and start = 17232.
    const std::size_t start = (x.size() - n) / 2;
    // A Hann window keeps the peak narrow enough for the parabolic refinement below.
    std::vector<std::complex<double>> a(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / static_cast<double>(n));
        a[i] = w * x[start + i];
    }
    fft(a);
    // Bin 0, the constant offset, is not a candidate.
    std::size_t best = 1;
    for (std::size_t k = 1; k < n / 2; ++k) {
        if (std::abs(a[k]) > std::abs(a[best])) best = k;
    }
    if (std::abs(a[best]) < 1e-12) return 0;
    double offset = 0;
    if (best + 1 < n / 2) {
        const double l = std::log(std::abs(a[best - 1]) + 1e-300);
        const double c = std::log(std::abs(a[best]) + 1e-300);
        const double r = std::log(std::abs(a[best + 1]) + 1e-300);
        const double d = l - 2 * c + r;
        // The vertex of the parabola through the three log magnitudes: l = 1, c = 3, r = 2 gives d
        // = -3 and an offset of 1/6 bin, towards the stronger neighbour.
        if (d != 0) offset = 0.5 * (l - r) / d;
    }
    return (static_cast<double>(best) + offset) * rate / static_cast<double>(n);
}

std::vector<float> loudestWindow(std::span<const float> x, double freq, double rate,
                                 double seconds) {
    const auto n = static_cast<std::size_t>(seconds * rate);
    const auto step = std::max<std::size_t>(1, static_cast<std::size_t>(rate / 4));
    std::vector<float> best;
    // Below any amplitude, so the first window is taken even when the tone is absent.
    double bestLevel = -1;
    for (std::size_t at = 0; n > 0 && at + n <= x.size(); at += step) {
        const std::span<const float> w = x.subspan(at, n);
        const double level = toneAmplitude(w, freq, rate);
        if (level > bestLevel) {
            bestLevel = level;
            best.assign(w.begin(), w.end());
        }
    }
    return best;
}

}  // namespace cv::signal
