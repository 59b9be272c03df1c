#include "audio/platform/pulse/mixer.h"

#include <gtest/gtest.h>

#include <vector>

namespace cv::pulse {
namespace {

// 1 kHz, one channel, 10-frame pieces: 1 ms is one frame.
struct MixerTest : ::testing::Test {
    std::vector<std::vector<float>> pieces;
    Mixer mixer{1, 10, [this](std::vector<float> p) { pieces.push_back(std::move(p)); }};

    std::vector<float> all() const {
        std::vector<float> out;
        for (const auto& p : pieces) out.insert(out.end(), p.begin(), p.end());
        return out;
    }
    static int64_t ms(int64_t v) { return v * 1000; }
};

TEST_F(MixerTest, NothingComesOutWhenNothingDelivers) {
    // Time is the timeline's business: the mixer makes no silence of its own.
    mixer.start(0);
    for (int t = 0; t <= 5000; t += 20) mixer.tick(ms(t));
    EXPECT_EQ(mixer.framesOut(), 0u);
    EXPECT_TRUE(pieces.empty());
}

TEST_F(MixerTest, SmallPiecesAreGatheredUntilTheyMakeHalfACycle) {
    mixer.start(0);
    const std::vector<float> ramp = {1, 2, 3};
    for (int i = 0; i < 3; ++i) mixer.push(1, ramp.data(), 3, ms(i));
    // 6 frames make half a cycle and go out in one piece; the next 3 wait for more.
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].size(), 6u);
    EXPECT_EQ(pieces[0][3], 1.0f);
    // Once the stream goes quiet, the rest goes out too.
    mixer.tick(ms(2 + Mixer::kStaleUs / 1000 + 1));
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[1], ramp);
}

TEST_F(MixerTest, LiveStreamPassesStraightThroughAndStreamsAreSummed) {
    mixer.start(0);
    const std::vector<float> ones(20, 1.0f), twos(20, 2.0f);
    mixer.push(1, ones.data(), 20, ms(20));
    // One live stream: out at once, nothing held back.
    EXPECT_EQ(mixer.framesOut(), 20u);
    // Two live streams: summed frame by frame, as far as both have data.
    mixer.push(2, twos.data(), 20, ms(30));
    EXPECT_EQ(mixer.framesOut(), 20u);  // stream 1 has nothing new yet
    mixer.push(1, ones.data(), 20, ms(40));
    EXPECT_EQ(mixer.framesOut(), 40u);
    const auto out = all();
    ASSERT_EQ(out.size(), 40u);
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[25], 3.0f);
}

TEST_F(MixerTest, StalledStreamStopsHoldingTheOthersBack) {
    mixer.start(0);
    const std::vector<float> ones(20, 1.0f);
    mixer.push(1, ones.data(), 20, ms(0));
    mixer.push(2, ones.data(), 20, ms(0));
    EXPECT_EQ(mixer.framesOut(), 20u);
    // Stream 2 stops delivering; stream 1 goes on.
    for (int t = 20; t <= 1000; t += 20) mixer.push(1, ones.data(), 20, ms(t));
    EXPECT_GE(mixer.framesOut(), 1000u - Mixer::kStaleUs / 1000 - 20);
    // Removing a stream drops what it still held and never blocks.
    mixer.remove(2);
    mixer.push(1, ones.data(), 20, ms(1020));
    EXPECT_EQ(mixer.framesOut(), 1040u);
}

TEST_F(MixerTest, FinishedStreamHoldsNoOneBackAndWhatItHeldStillGoesOut) {
    mixer.start(0);
    const std::vector<float> ones(20, 1.0f), twos(40, 2.0f);
    mixer.push(1, ones.data(), 20, ms(0));
    // Stream 2 came late with a backlog: 20 frames more than stream 1 has.
    mixer.push(2, twos.data(), 40, ms(0));
    EXPECT_EQ(mixer.framesOut(), 20u);
    // Its player went: stream 1 goes on at once, the backlog mixed into it, then alone.
    mixer.finish(2);
    for (int t = 20; t <= 60; t += 20) mixer.push(1, ones.data(), 20, ms(t));
    const auto out = all();
    ASSERT_EQ(out.size(), 80u);
    EXPECT_EQ(out[19], 1.0f);
    EXPECT_EQ(out[20], 3.0f);
    EXPECT_EQ(out[59], 3.0f);
    EXPECT_EQ(out[60], 1.0f);
    // With nothing live, what a finished stream held goes out on the next tick.
    mixer.push(3, twos.data(), 40, ms(60));
    mixer.finish(3);
    mixer.tick(ms(60 + Mixer::kStaleUs / 1000 + 1));
    EXPECT_EQ(mixer.framesOut(), 80u + 40u);
}

TEST_F(MixerTest, PiecesOfOneWakeUpGoOutAsOne) {
    // Everything the server had delivered by one wake-up leaves in one piece, however many
    // cycles it makes; the pieces keep their order.
    mixer.start(0);
    for (float v : {1.0f, 2.0f, 3.0f, 4.0f}) {
        const std::vector<float> piece(6, v);
        mixer.push(1, piece.data(), 6, ms(0), v == 4.0f);
        if (v < 4.0f) {
            EXPECT_TRUE(pieces.empty());
        }
    }
    ASSERT_EQ(pieces.size(), 1u);
    ASSERT_EQ(pieces[0].size(), 24u);
    EXPECT_EQ(pieces[0][5], 1.0f);
    EXPECT_EQ(pieces[0][6], 2.0f);
    EXPECT_EQ(pieces[0][23], 4.0f);
}

}  // namespace
}  // namespace cv::pulse
