#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cv {

// The most samples one tone may have: what one frame's 32-bit count can carry.
inline constexpr uint64_t kMaxToneSamples = UINT32_MAX;

// The tone's sample count for a duration in seconds: the product with outRate truncated toward
// zero. None when the product is not finite, is -1 or less, or exceeds kMaxToneSamples.
std::optional<uint64_t> toneSampleCount(double seconds);

// The duration that the argument after "--koe" gives: its number, else 1 second.
double toneDuration(const std::vector<std::string>& args);

// n samples of a 440 Hz sine of amplitude 0.1 at outRate, computed in double precision.
std::vector<float> testTone(uint64_t n);

// The "--koe" mode: both frames of the tone, then status 0.
[[noreturn]] void runTestTone(const std::vector<std::string>& args);

}  // namespace cv
