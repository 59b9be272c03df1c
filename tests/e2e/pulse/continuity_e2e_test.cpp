// Steady sound stays steady, on a private PulseAudio and a private PipeWire pulse server, with
// every core of the machine busy: a 440 Hz tone into the speakers and 1 kHz into a microphone
// (a source remapped from a second sink's monitor) for a minute, alone and with short players
// coming and going beside the tone, and through a cvaudio and a server that stop and go on.
// A pure tone satisfies x[n] - 2cos(w)x[n-1] + x[n-2] = 0: what that filter leaves of a
// stream is the path's noise, or a hole, a cut or a jump.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <thread>

#include "tests/audio/pulse/sound_server.h"
#include "tests/e2e/pulse/cvaudio_run.h"
#include "tests/e2e/pulse/server_fixture.h"

namespace cv::testpulse {
namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
// A sanitizer slows cvaudio several times over: on a machine loaded on every core it may then
// fall behind the sound, which is not what these tests look for. There they run for the races
// and faults they may show.
constexpr bool kRealTime = false;
#else
constexpr bool kRealTime = true;
#endif

constexpr double kTone = 440, kMic = 1000, kDing = 1500;

// What the notch filters of `freqs` leave, against the amplitude of the stream: the places
// where it passes `-60 dB` (one per 10 ms at most), and the longest run of exact zeros.
struct Continuity {
    std::vector<double> breaks;  // seconds from `from`
    size_t longestZeros = 0;
};

Continuity continuity(const std::vector<float>& x, const std::vector<double>& freqs, size_t from,
                      size_t to, double amplitude) {
    std::vector<double> y(x.begin() + long(from), x.begin() + long(std::min(to, x.size())));
    for (double f : freqs) {
        const double c = 2 * std::cos(2 * M_PI * f / kOut);
        std::vector<double> z(y.size(), 0.0);
        for (size_t n = 2; n < y.size(); ++n) z[n] = y[n] - c * y[n - 1] + y[n - 2];
        y.swap(z);
    }
    Continuity r;
    double last = -1;
    // The filters' first samples see the stream's start as a jump.
    for (size_t n = 2 * freqs.size() + 2; n < y.size(); ++n) {
        const double t = double(n) / kOut;
        if (std::abs(y[n]) > 1e-3 * amplitude && t - last > 0.01) r.breaks.push_back(last = t);
    }
    size_t run = 0;
    for (size_t n = from; n < std::min(to, x.size()); ++n) {
        run = x[n] == 0.0f ? run + 1 : 0;
        r.longestZeros = std::max(r.longestZeros, run);
    }
    return r;
}

double peak(const std::vector<float>& x, size_t from, size_t n) {
    double p = 0;
    for (size_t i = from; i < std::min(x.size(), from + n); ++i)
        p = std::max(p, double(std::abs(x[i])));
    return p;
}

size_t firstSound(const std::vector<float>& x) {
    return size_t(std::find_if(x.begin(), x.end(), [](float v) { return std::abs(v) > 1e-3f; }) -
                  x.begin());
}

std::string describe(const Continuity& c) {
    std::string s = std::to_string(c.breaks.size()) + " breaks";
    for (size_t i = 0; i < std::min<size_t>(c.breaks.size(), 5); ++i)
        s += (i ? ", " : " at ") + std::to_string(c.breaks[i]) + " s";
    return s + "; longest run of zeros " + std::to_string(c.longestZeros) + " samples";
}

// One busy loop per core, for as long as the object lives.
struct Load {
    std::vector<Process> loops;
    Load() {
        for (long i = 0; i < std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)); ++i)
            loops.emplace_back(std::vector<std::string>{"sh", "-c", "while :; do :; done"});
    }
};

class Continuity60s : public ServerFixture, public ::testing::WithParamInterface<ServerKind> {
  protected:
    ServerKind serverKind() const override { return GetParam(); }
    void setUpDevices() override {
        server->loadNullSink("spk", kRate);
        server->loadNullSink("micsink", kRate);
        server->pactl(
            {"load-module", "module-remap-source", "source_name=mic", "master=micsink.monitor"});
        server->setDefaultSink("spk");
        server->setDefaultSource("mic");
    }
    void playTones(double seconds) {
        players.push_back(
            server->play("spk", makeTone(server->dir(), "tone", seconds, kRate, {{kTone, 0.25}})));
        players.push_back(server->play(
            "micsink", makeTone(server->dir(), "mic", seconds, kRate, {{kMic, 0.25}})));
        std::this_thread::sleep_for(700ms);
    }
    // Both streams, from 2 s after their tone began to the last second: no break, no hole.
    void expectSteady(const std::vector<double>& sFreqs) {
        for (auto [kind, freqs] : {std::pair{uint8_t('S'), sFreqs},
                                   std::pair{uint8_t('M'), std::vector<double>{kMic}}}) {
            const auto x = run->samples(kind);
            const size_t from = firstSound(x) + size_t(2 * kOut);
            ASSERT_GT(x.size(), from + size_t(30 * kOut)) << kind << ": too little sound";
            const double amplitude = peak(x, from, size_t(kOut));
            const Continuity c = continuity(x, freqs, from, x.size() - size_t(kOut), amplitude);
            std::cerr << "[ continuity ] " << kindName(GetParam()) << " " << kind << ": "
                      << describe(c) << "\n";
            if (!kRealTime) continue;
            EXPECT_TRUE(c.breaks.empty()) << kind << ": " << describe(c);
            EXPECT_LT(c.longestZeros, 16u) << kind << ": " << describe(c);
        }
    }
};

TEST_P(Continuity60s, SteadyTonesOnABusyMachineHaveNoBreak) {
    playTones(75);
    const Load load;
    startCvaudio();
    std::this_thread::sleep_for(62s);
    EXPECT_EQ(run->finish(10s), 0);
    expectSteady({kTone});
}

// Short players beside the tone (a smooth 1.5 kHz ding twice a second, each its own stream):
// streams made and dropped all the time, and the tone goes on without a break.
TEST_P(Continuity60s, PlayersComingAndGoingBesideTheToneLeaveItWhole) {
    playTones(75);
    // A ding of 0.3 s under a raised-cosine envelope, so that it has no edge of its own.
    const std::string ding = server->dir() + "/ding.wav";
    {
        const auto frames = uint32_t(0.3 * kRate);
        std::vector<float> x(size_t(frames) * 2);
        for (uint32_t i = 0; i < frames; ++i)
            x[2 * i] = x[2 * i + 1] = float(0.1 * (1 - std::cos(2 * M_PI * i / frames)) / 2 *
                                            std::sin(2 * M_PI * kDing * i / kRate));
        std::ofstream f(ding, std::ios::binary);
        auto u32 = [&f](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
        auto u16 = [&f](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
        const auto bytes = uint32_t(x.size() * 4);
        f.write("RIFF", 4);
        u32(36 + bytes);
        f.write("WAVEfmt ", 8);
        u32(16);
        u16(3);
        u16(2);
        u32(kRate);
        u32(kRate * 8);
        u16(8);
        u16(32);
        f.write("data", 4);
        u32(bytes);
        f.write(reinterpret_cast<const char*>(x.data()), bytes);
    }
    const Load load;
    startCvaudio();
    std::vector<Process> dings;
    for (int i = 0; i < 120; ++i) {
        dings.push_back(server->play("spk", ding));
        std::this_thread::sleep_for(500ms);
        if (dings.size() > 4) dings.erase(dings.begin());
    }
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(run->finish(10s), 0);
    expectSteady({kTone, kDing});
}

INSTANTIATE_TEST_SUITE_P(Servers, Continuity60s,
                         ::testing::Values(ServerKind::PulseAudio, ServerKind::PipeWire),
                         [](const auto& info) { return kindName(info.param); });

}  // namespace
}  // namespace cv::testpulse
