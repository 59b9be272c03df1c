// The capture clock: devices that start late, stop, come back, run fast or slow, deliver in
// bursts or late, and both streams still put sample n at instant n.
#include "audio/timeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace cv {
namespace {

constexpr double kOut = 16000;

// Keeps every stream's samples as they come.
struct Recorder : FrameSink {
    std::map<uint8_t, std::vector<float>> streams;
    std::map<uint8_t, std::vector<std::size_t>> frames;
    void put(uint8_t kind, const float* samples, std::size_t count) override {
        streams[kind].insert(streams[kind].end(), samples, samples + count);
        frames[kind].push_back(count);
    }
};

// A device as the timeline sees it: from `startUs` it captures at `speed` × 16 kHz and hands
// over a chunk every `chunkUs`, `latencyUs` (plus up to `jitterUs`) after the chunk's last
// sample. Every sample carries the instant it was captured, in 16 kHz samples since the clock's
// zero (one more, so that no sample of sound is 0). During `gaps` it captures nothing.
struct Device {
    int64_t startUs = 0;
    int64_t chunkUs = 20'000;
    int64_t latencyUs = 2'000;
    double speed = 1.0;
    int64_t jitterUs = 0;
    std::vector<std::pair<int64_t, int64_t>> gaps;
    // The first chunk holds this much from before (a server that hands over what it had).
    int64_t firstBurstUs = 0;

    // Internal state.
    int64_t nextUs = -1;
    int64_t capturedUs = -1;  // end of what was captured so far
};

bool inGap(const Device& d, int64_t t) {
    return std::any_of(d.gaps.begin(), d.gaps.end(),
                       [t](auto g) { return t >= g.first && t < g.second; });
}

struct Case {
    std::string name;
    Device s, m;
    // How far from its instant a sample may land: a device's latency and a resampler's worth
    // either way, far within 20 ms of the other stream.
    double toleranceMs = 8;
};

// Runs both devices for `seconds` on a millisecond clock, ticking as the program does, and
// checks at every tick that both streams stay within 0.1 s (plus one chunk) of the clock.
void run(Timeline& timeline, int64_t& now, Device& s, Device& m, double seconds,
         std::mt19937& rng) {
    for (; now <= int64_t(seconds * 1e6); now += 1000) {
        for (auto [kind, d] : {std::pair{uint8_t('S'), &s}, std::pair{uint8_t('M'), &m}}) {
            if (now < d->startUs || inGap(*d, now)) {
                d->capturedUs = -1;  // the device restarts after a gap
                d->nextUs = -1;
                continue;
            }
            if (d->capturedUs < 0) {
                d->capturedUs = now - (d->nextUs < 0 && now == d->startUs ? d->firstBurstUs : 0);
                d->nextUs = now + d->chunkUs;
            }
            std::uniform_int_distribution<int64_t> jitter(0, d->jitterUs);
            if (now < d->nextUs + d->latencyUs + jitter(rng)) continue;
            // The chunk captured up to nextUs.
            std::vector<float> chunk;
            const int64_t from = d->capturedUs, to = d->nextUs;
            const auto n = std::size_t(double(to - from) / 1e6 * kOut * d->speed);
            for (std::size_t i = 0; i < n; ++i)
                chunk.push_back(float(double(from) / 1e6 * kOut + double(i) / d->speed + 1));
            timeline.put(kind, chunk.data(), chunk.size());
            d->capturedUs = to;
            d->nextUs = to + d->chunkUs;
        }
        if (now % 20'000 == 0) {
            timeline.tick();
            for (auto [kind, d] : {std::pair{uint8_t('S'), &s}, std::pair{uint8_t('M'), &m}}) {
                const double lag = double(now) / 1e6 * kOut - double(timeline.position(kind));
                ASSERT_LT(std::abs(lag), (0.1 + double(d->chunkUs) / 1e6) * kOut)
                    << kind << " at " << now / 1000 << " ms";
            }
        }
    }
}

// Every sample of sound sits at the index of its instant, within `tolerance` samples; returns
// how many samples of sound there are.
std::size_t expectInPlace(const std::vector<float>& x, double tolerance, const char* what) {
    std::size_t sound = 0, worst = 0;
    double worstError = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (x[i] == 0) continue;
        ++sound;
        const double error = double(x[i]) - 1 - double(i);
        if (std::abs(error) > std::abs(worstError)) {
            worstError = error;
            worst = i;
        }
    }
    EXPECT_LE(std::abs(worstError), tolerance)
        << what << ": sample " << worst << " is from instant " << x[worst] - 1;
    return sound;
}

class Alignment : public ::testing::TestWithParam<Case> {};

TEST_P(Alignment, SampleNOfBothStreamsIsInstantN) {
    Case c = GetParam();
    int64_t now = 0;
    auto recorder = std::make_shared<Recorder>();
    Timeline timeline(recorder, [&now] { return now; });
    timeline.start();
    std::mt19937 rng(7);
    run(timeline, now, c.s, c.m, 12.0, rng);
    if (HasFatalFailure()) return;
    const double tolerance = c.toleranceMs / 1000 * kOut;
    const std::size_t s = expectInPlace(recorder->streams['S'], tolerance, "S");
    const std::size_t m = expectInPlace(recorder->streams['M'], tolerance, "M");
    // Sound is kept, not cut away: at least what the devices captured minus their gaps, less a
    // little trimmed where a device runs fast or a burst came from before the clock.
    auto covered = [](const Device& d) {
        double t = 12.0 - double(d.startUs) / 1e6;
        for (auto [a, b] : d.gaps) t -= double(b - a) / 1e6;
        return t * kOut * std::min(1.0, d.speed) - 0.3 * kOut;
    };
    EXPECT_GT(double(s), covered(c.s) * 0.99);
    EXPECT_GT(double(m), covered(c.m) * 0.99);
}

Device dev(int64_t startUs, int64_t chunkUs = 20'000) {
    Device d;
    d.startUs = startUs;
    d.chunkUs = chunkUs;
    return d;
}

INSTANTIATE_TEST_SUITE_P(
    Devices, Alignment,
    ::testing::Values(
        // A sink monitor that gives its first data after two seconds, a microphone at once.
        Case{"LateFirstDataOfOneDevice", dev(1'900'000), dev(40'000, 85'000)},
        // A rebuild of one, a server that is gone for five seconds for both.
        Case{"RebuildAndServerGone",
             [] {
                 Device d = dev(100'000);
                 d.gaps = {{3'000'000, 3'300'000}, {6'000'000, 11'000'000}};
                 return d;
             }(),
             [] {
                 Device d = dev(50'000);
                 d.gaps = {{6'000'000, 11'500'000}};
                 return d;
             }()},
        // A device 0.5 % fast, one 0.5 % slow.
        Case{"FastAndSlowDevices",
             [] {
                 Device d = dev(0);
                 d.speed = 1.005;
                 return d;
             }(),
             [] {
                 Device d = dev(0, 85'000);
                 d.speed = 0.995;
                 return d;
             }(),
             // A slow device falls behind by 5 ms a second before its second is made up.
             12},
        // A loaded machine: chunks arrive up to 40 ms late.
        Case{"LateArrivals",
             [] {
                 Device d = dev(200'000);
                 d.jitterUs = 40'000;
                 return d;
             }(),
             [] {
                 Device d = dev(300'000);
                 d.jitterUs = 40'000;
                 return d;
             }(),
             // The first chunk after a start comes late by up to 40 ms and places its stream
             // that late until a chunk that came in time corrects it.
             20},
        // A server that hands over two seconds at once when the stream starts.
        Case{"BurstOfOldDataAtTheStart",
             [] {
                 Device d = dev(500'000);
                 d.firstBurstUs = 2'000'000;
                 return d;
             }(),
             dev(0)}),
    [](const auto& info) { return info.param.name; });

TEST(Timeline, AnEndedStreamStopsAndTheOtherGoesOn) {
    int64_t now = 0;
    auto recorder = std::make_shared<Recorder>();
    Timeline timeline(recorder, [&now] { return now; });
    timeline.start();
    for (; now <= 1'000'000; now += 20'000) timeline.tick();
    const std::size_t m = recorder->streams['M'].size();
    EXPECT_GT(m, 0u);  // filled while the microphone was still starting
    timeline.end('M');
    const std::vector<float> chunk(320, 0.5f);
    timeline.put('M', chunk.data(), chunk.size());
    for (; now <= 3'000'000; now += 20'000) timeline.tick();
    EXPECT_EQ(recorder->streams['M'].size(), m);
    EXPECT_NEAR(double(recorder->streams['S'].size()), 3.0 * kOut, 0.1 * kOut);
}

TEST(Timeline, SilenceGoesOutInFramesOfAtMostATenthOfASecond) {
    int64_t now = 0;
    auto recorder = std::make_shared<Recorder>();
    Timeline timeline(recorder, [&now] { return now; });
    timeline.start();
    now = 2'000'000;
    const std::vector<float> chunk(320, 0.5f);
    timeline.put('S', chunk.data(), chunk.size());
    ASSERT_EQ(recorder->streams['S'].size(), std::size_t(2 * kOut));
    for (std::size_t n : recorder->frames['S']) EXPECT_LE(n, 1600u);
    EXPECT_EQ(recorder->frames['S'].back(), 320u);
}

}  // namespace
}  // namespace cv
