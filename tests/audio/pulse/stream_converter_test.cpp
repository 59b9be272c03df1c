// A monitor stream's sound into the tap's 16 kHz mono: the level of a tone on every channel kept
// for mono to 8 channels, nothing folded back, holes as silence of their length.
#include "audio/platform/pulse/stream_converter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "tools/signal_measure.h"

namespace cv::pulse {
namespace {

constexpr double kOut = 16000;

struct Case {
    uint32_t rate;
    uint8_t channels;
};

class StreamConverterFormats : public ::testing::TestWithParam<Case> {};

// Two seconds of a 1 kHz tone at 0.5 on every channel plus, where the rate allows, 7.5 kHz above
// the output's band at 0.5, fed in pieces of 20 ms as a monitor stream delivers them.
TEST_P(StreamConverterFormats, KeepsAToneOnEveryChannelAtItsLevelAndFoldsNothingBack) {
    const auto [rate, channels] = GetParam();
    auto c = StreamConverter::make(pa_sample_spec{PA_SAMPLE_FLOAT32LE, rate, channels}, kOut);
    ASSERT_TRUE(c);
    const double high = rate > 2 * 9000 ? 9000 : 0;  // folds to 7 kHz at 16 kHz
    std::vector<float> out;
    const uint32_t piece = rate / 50;
    std::vector<float> in(std::size_t(piece) * channels);
    for (uint32_t at = 0; at < 2 * rate; at += piece) {
        for (uint32_t i = 0; i < piece; ++i) {
            const double t = double(at + i) / rate;
            double v = 0.5 * std::sin(2 * std::numbers::pi * 1000 * t);
            if (high > 0) v += 0.25 * std::sin(2 * std::numbers::pi * high * t);
            for (uint8_t ch = 0; ch < channels; ++ch) in[std::size_t(i) * channels + ch] = float(v);
        }
        c->push(in.data(), piece,
                [&](const float* s, std::size_t n) { out.insert(out.end(), s, s + n); });
    }
    // All but what the resampler holds back (32 ms from 8 kHz, its blocks being of 256 input
    // frames; at most about 11 ms from 44.1 kHz and above), at 16 kHz.
    EXPECT_GE(double(out.size()), 2 * kOut - 0.033 * kOut);
    EXPECT_LE(double(out.size()), 2 * kOut);
    const std::vector<float> x(out.begin() + std::ptrdiff_t(out.size() / 4), out.end());
    EXPECT_NEAR(signal::dbfs(signal::toneAmplitude(x, 1000, kOut)), signal::dbfs(0.5), 0.01);
    if (high > 0) {
        EXPECT_LT(signal::dbfs(signal::toneAmplitude(x, 16000 - high, kOut)),
                  signal::dbfs(0.25) - 110);
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, StreamConverterFormats,
                         ::testing::Values(Case{8000, 1}, Case{16000, 2}, Case{44100, 6},
                                           Case{48000, 8}, Case{96000, 2}, Case{48000, 1}),
                         [](const auto& info) {
                             return std::to_string(info.param.rate) + "Hz_" +
                                    std::to_string(info.param.channels) + "ch";
                         });

TEST(StreamConverter, AHoleIsSilenceOfItsLengthAndOnlyFloatIsServed) {
    auto c = StreamConverter::make(pa_sample_spec{PA_SAMPLE_FLOAT32LE, 48000, 2}, kOut);
    ASSERT_TRUE(c);
    std::vector<float> out;
    for (int i = 0; i < 50; ++i)
        c->push(nullptr, 960,
                [&](const float* s, std::size_t n) { out.insert(out.end(), s, s + n); });
    EXPECT_NEAR(double(out.size()), kOut, 0.02 * kOut);
    for (float s : out) ASSERT_EQ(s, 0.0f);
    EXPECT_FALSE(StreamConverter::make(pa_sample_spec{PA_SAMPLE_S16LE, 48000, 2}, kOut));
    EXPECT_FALSE(StreamConverter::make(pa_sample_spec{PA_SAMPLE_FLOAT32LE, 48000, 0}, kOut));
}

}  // namespace
}  // namespace cv::pulse
