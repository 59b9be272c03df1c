/*
 * Turns a duration from the arguments into a sample count, fills one buffer with a sine, writes it
 * as a system frame and then a microphone frame, and ends the process.
 */
#include "audio/test_tone.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <new>

#include "audio/frame_stream.h"
#include "common/number_text.h"

namespace cv {

namespace {
constexpr double kTwoPi440 = 2764.601535159018;  // the double nearest to 2 * pi * 440
}

std::optional<uint64_t> toneSampleCount(double seconds) {
    const double product = seconds * outRate;
    // NaN and infinity must stop here, as casting them to an integer is undefined; -0.5 passes and
    // yields 0 below.
    if (!std::isfinite(product) || product <= -1.0) return std::nullopt;
    if (product < 1.0) return 0;
    // One past the maximum, because the cast truncates: 4294967295.5 still fits.
    if (product >= static_cast<double>(kMaxToneSamples) + 1.0) return std::nullopt;
    return static_cast<uint64_t>(product);
}

double toneDuration(const std::vector<std::string>& args) {
    const auto koe = std::find(args.begin(), args.end(), "--koe");
    if (koe == args.end() || koe + 1 == args.end()) return 1.0;
    return numberText(*(koe + 1)).value_or(1.0);
}

std::vector<float> testTone(uint64_t n) {
    std::vector<float> samples(n);
    for (uint64_t i = 0; i < n; ++i) {
        // The phase comes from the index, not a running sum, so rounding errors do not accumulate.
        samples[i] =
            static_cast<float>(std::sin(static_cast<double>(i) * kTwoPi440 / outRate) * 0.1);
    }
    return samples;
}

void runTestTone(const std::vector<std::string>& args) {
    const auto n = toneSampleCount(toneDuration(args));
    // A missing count and a count of 0 both write no frame.
    if (n && *n > 0) {
        std::vector<float> tone;
        try {
            tone = testTone(*n);
        } catch (const std::bad_alloc&) {
            _exit(0);  // a tone that does not fit memory is not written at all
        }
        emit(kSystemKind, tone.data(), static_cast<std::ptrdiff_t>(tone.size()));
        emit(kMicrophoneKind, tone.data(), static_cast<std::ptrdiff_t>(tone.size()));
    }
    _exit(0);
}

}  // namespace cv
