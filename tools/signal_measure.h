#pragma once

#include <complex>
#include <span>
#include <vector>

// Measures of a mono signal, for the frame inspector and the tests.
namespace cv::signal {

double peak(std::span<const float> x);
double rms(std::span<const float> x);
// 20 * log10(level); -inf for silence.
double dbfs(double level);

// In-place radix-2 FFT; the size must be a power of two.
void fft(std::vector<std::complex<double>>& a);

// The amplitude of the sine at freq in x, from a Kaiser-windowed (beta 20) DFT: side lobes lie
// more than 150 dB down, so tones well apart can be told apart at ratios beyond 100 dB.
double toneAmplitude(std::span<const float> x, double freq, double rate);

// The frequency of the strongest component, from a windowed FFT of up to 65536 samples
// (taken from the middle of x), refined between bins. 0 for silence or fewer than 64 samples.
double dominantFrequency(std::span<const float> x, double rate);

// The window of `seconds` of x in which the tone at freq is strongest, stepping by a quarter
// second: a stretch well inside a played tone, clear of its start and end. Empty when x is
// shorter than one window.
std::vector<float> loudestWindow(std::span<const float> x, double freq, double rate,
                                 double seconds);

}  // namespace cv::signal
