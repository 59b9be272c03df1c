// 'S' holds what every sink plays, not only the default one's, at each sink's own format,
// converted once: on a private PulseAudio and a private PipeWire pulse server.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <map>
#include <numbers>
#include <sstream>
#include <thread>

#include "tests/audio/pulse/sound_server.h"
#include "tests/e2e/pulse/cvaudio_run.h"
#include "tests/e2e/pulse/server_fixture.h"
#include "tools/signal_measure.h"

namespace cv::testpulse {
namespace {

using namespace std::chrono_literals;

// ThreadSanitizer slows cvaudio several times over, and a monitor stream can then fall behind
// real time and break a sine once in a while: there the spectra are not held to their bounds
// (the levels still are), in the other builds they are.
#if defined(__SANITIZE_THREAD__)
constexpr bool kRealTime = false;
#else
constexpr bool kRealTime = true;
#endif

double db(double level) {
    return signal::dbfs(level);
}

// The fields of one line of `pactl list short ...`.
std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> f;
    std::stringstream in(line);
    for (std::string field; std::getline(in, field, '\t');) f.push_back(field);
    return f;
}

// The strongest component of x at least `apart` Hz from every frequency of `skip` (and above
// 20 Hz), as an amplitude: a Kaiser-windowed (beta 20, side lobes beyond 150 dB) FFT of the
// first power of two of x, so that a spur between any two frequencies one might think of is
// found too.
double strongestOther(const std::vector<float>& x, double rate, const std::vector<double>& skip,
                      double apart = 25) {
    std::size_t n = 1;
    while (2 * n <= x.size()) n *= 2;
    const auto i0 = [](double v) {
        double sum = 1, term = 1;
        for (int k = 1; k < 300 && term > sum * 1e-17; ++k) {
            term *= (v / (2 * k)) * (v / (2 * k));
            sum += term;
        }
        return sum;
    };
    std::vector<std::complex<double>> a(n);
    double windowSum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double r = 2.0 * double(i) / double(n - 1) - 1.0;
        const double w = i0(20 * std::sqrt(std::max(0.0, 1 - r * r))) / i0(20);
        windowSum += w;
        a[i] = w * x[i];
    }
    signal::fft(a);
    double most = 0;
    for (std::size_t k = 1; k < n / 2; ++k) {
        const double f = double(k) * rate / double(n);
        if (f < 20) continue;
        if (std::any_of(skip.begin(), skip.end(),
                        [&](double s) { return std::abs(f - s) < apart; }))
            continue;
        most = std::max(most, 2 * std::abs(a[k]) / windowSum);
    }
    return most;
}

// A float32 wav of `channels` channels, every one carrying the same sines, written here so that
// every sample is exactly what it should be.
std::string toneFile(const std::string& dir, const std::string& name, double seconds, int rate,
                     int channels, const std::vector<std::pair<double, double>>& sines) {
    const std::string path = dir + "/" + name + ".wav";
    const auto frames = uint32_t(seconds * rate);
    std::vector<float> data(std::size_t(frames) * channels);
    for (uint32_t i = 0; i < frames; ++i) {
        double v = 0;
        for (const auto& [f, a] : sines) v += a * std::sin(2 * std::numbers::pi * f * i / rate);
        for (int c = 0; c < channels; ++c) data[std::size_t(i) * channels + c] = float(v);
    }
    std::string head = "RIFF....WAVEfmt ";
    const auto put = [&](uint32_t v, int bytes) {
        for (int k = 0; k < bytes; ++k) head.push_back(char((v >> (8 * k)) & 0xff));
    };
    put(16, 4);
    put(3, 2);  // IEEE float
    put(uint32_t(channels), 2);
    put(uint32_t(rate), 4);
    put(uint32_t(rate * channels * 4), 4);
    put(uint32_t(channels * 4), 2);
    put(32, 2);
    head += "data";
    put(uint32_t(data.size() * 4), 4);
    const uint32_t riff = uint32_t(head.size() - 8 + data.size() * 4);
    for (int k = 0; k < 4; ++k) head[4 + k] = char((riff >> (8 * k)) & 0xff);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write " + path);
    std::fwrite(head.data(), 1, head.size(), f);
    std::fwrite(data.data(), 4, data.size(), f);
    std::fclose(f);
    return path;
}

// A channel map of the count, spelled out, so that sink and player agree on every position and
// the server mixes nothing between channels.
std::string channelMap(int channels) {
    switch (channels) {
        case 1:
            return "mono";
        case 2:
            return "front-left,front-right";
        case 6:
            return "front-left,front-right,front-center,lfe,rear-left,rear-right";
        case 8:
            return "front-left,front-right,front-center,lfe,rear-left,rear-right,side-left,"
                   "side-right";
    }
    throw std::runtime_error("no channel map for " + std::to_string(channels));
}

// Two speakers (the laptop's, the default, and a headset), and a microphone.
class Sinks : public ServerFixture, public ::testing::WithParamInterface<ServerKind> {
  protected:
    ServerKind serverKind() const override { return GetParam(); }
    void setUpDevices() override {
        server->loadNullSink("spk", kRate);
        server->loadNullSink("headset", kRate);
        server->loadNullSink("mic", kRate);
        server->loadMicrophone("mic_in", "mic");
        server->setDefaultSink("spk");
        server->setDefaultSource("mic_in");
    }

    std::string tone(const std::string& name, double seconds, double freq, double amplitude) {
        return makeTone(server->dir(), name, seconds, kRate, {{freq, amplitude}});
    }

    // The index of a sink, as `pactl list short sinks` gives it.
    std::string sinkIndex(const std::string& name) {
        std::stringstream lines(server->pactl({"list", "short", "sinks"}));
        for (std::string line; std::getline(lines, line);) {
            const auto f = fields(line);
            if (f.size() > 1 && f[1] == name) return f[0];
        }
        return {};
    }

    // The one sink input on `sink` (a player's), once the server lists it.
    std::string inputOn(const std::string& sink,
                        std::chrono::milliseconds wait = std::chrono::seconds(10)) {
        const std::string index = sinkIndex(sink);
        std::string found;
        waitFor(
            [&] {
                std::stringstream lines(server->pactl({"list", "short", "sink-inputs"}));
                for (std::string line; std::getline(lines, line);) {
                    const auto f = fields(line);
                    if (f.size() > 1 && f[1] == index) found = f[0];
                }
                return !found.empty();
            },
            wait);
        return found;
    }

    // What 'S' gains over the next `seconds`.
    std::vector<float> nextS(double seconds) {
        const size_t from = run->count('S');
        EXPECT_TRUE(run->waitCount('S', from + size_t(seconds * kOut), 20s));
        const auto all = run->samples('S');
        return std::vector<float>(all.begin() + std::ptrdiff_t(from),
                                  all.begin() + std::ptrdiff_t(from + size_t(seconds * kOut)));
    }

    // In every half second of x each tone stays within 1 dB of its amplitude, and nothing else
    // rises to within 70 dB of the quietest: a piece lost or given twice breaks the sines' phase,
    // and that spreads over the whole spectrum.
    void expectSteadyTones(const std::vector<float>& x,
                           const std::vector<std::pair<double, double>>& tones,
                           const std::string& what) {
        const size_t n = size_t(kOut / 2);
        std::vector<double> freqs;
        double quietest = 1;
        for (const auto& [f, a] : tones) {
            freqs.push_back(f);
            quietest = std::min(quietest, a);
        }
        for (size_t at = 0; at + n <= x.size(); at += n / 2) {
            const std::vector<float> w(x.begin() + std::ptrdiff_t(at),
                                       x.begin() + std::ptrdiff_t(at + n));
            for (const auto& [f, a] : tones)
                EXPECT_NEAR(db(signal::toneAmplitude(w, f, kOut)), db(a), 1.0)
                    << what << ": " << f << " Hz at " << double(at) / kOut << " s";
            if (kRealTime) {
                EXPECT_LT(db(strongestOther(w, kOut, freqs, 60)), db(quietest) - 70)
                    << what << ": a break at " << double(at) / kOut << " s";
            }
        }
    }
};

TEST_P(Sinks, APlayerOnASinkNotTheDefaultIsHeardAtItsLevelAndWhileItMoves) {
    startCvaudio();
    // Long enough to outlast every wait below on a loaded machine (sanitizers slow 'S' down).
    players.push_back(server->play("headset", tone("meeting", 90, 440, 0.5)));
    const std::string input = inputOn("headset");
    ASSERT_FALSE(input.empty()) << server->pactl({"list", "sink-inputs"});
    // PulseAudio's idle sink has rendered up to 2 s of silence ahead of the player.
    std::this_thread::sleep_for(3s);
    expectSteadyTones(nextS(2), {{440, 0.5}}, "on the headset");

    // Between the sinks and back, both ways: after each move the new sink's monitor carries it.
    for (const char* to : {"spk", "headset", "spk"}) {
        // WirePlumber now and then leaves a move undone on a loaded machine (the stream keeps
        // its sink and its target): asked again, it moves. Following the move is what counts.
        bool moved = false;
        for (int ask = 0; ask < 3 && !moved; ++ask) {
            ASSERT_EQ(server->pactl({"move-sink-input", input, to}), "") << to;
            moved = waitFor([&] { return inputOn(to, 100ms) == input; }, 3s);
        }
        ASSERT_TRUE(moved) << to << "\n" << server->pactl({"list", "sink-inputs"});
        // A move may cost the start of a new monitor stream, nothing more (under the
        // sanitizer, making it anew takes longer).
        std::this_thread::sleep_for(kRealTime ? 500ms : 1500ms);
        const auto x = nextS(1.5);
        // Under the sanitizer a late piece around the move is filled as silence now and then:
        // heard is what can be held there.
        EXPECT_NEAR(db(signal::toneAmplitude(x, 440, kOut)), db(0.5), kRealTime ? 1.0 : 6.0)
            << "moved to " << to;
    }
    EXPECT_EQ(run->finish(10s), 0);
}

// A filter plays again on a sink what was played into another: a combined sink's streams on
// the sinks it spans, a loopback from one sink's monitor into another. The player is heard once,
// at its level, never again through the filter's own streams (twice would be 6 dB up, or a
// comb filter with the filter's delay).
TEST_P(Sinks, WhatAFilterPassesOnIsHeardOnceAtItsLevel) {
    int status = -1;
    server->pactl({"load-module", "module-combine-sink", "sink_name=both", "slaves=spk,headset"},
                  &status);
    ASSERT_EQ(status, 0) << server->log();
    startCvaudio();
    players.push_back(server->play("both", tone("combined", 60, 440, 0.25)));
    ASSERT_FALSE(inputOn("both").empty()) << server->pactl({"list", "sink-inputs"});
    std::this_thread::sleep_for(3s);
    auto x = nextS(2);
    EXPECT_NEAR(db(signal::toneAmplitude(x, 440, kOut)), db(0.25), 1.0) << "combined";

    server->pactl(
        {"load-module", "module-loopback", "source=headset.monitor", "sink=spk", "latency_msec=30"},
        &status);
    ASSERT_EQ(status, 0) << server->log();
    players.push_back(server->play("headset", tone("looped", 60, 660, 0.25)));
    std::this_thread::sleep_for(3s);
    x = nextS(2);
    EXPECT_NEAR(db(signal::toneAmplitude(x, 660, kOut)), db(0.25), 1.0) << "looped back";
    EXPECT_NEAR(db(signal::toneAmplitude(x, 440, kOut)), db(0.25), 1.0) << "combined, looped";
    EXPECT_EQ(run->finish(10s), 0);
}

TEST_P(Sinks, TwoSinksPlayingAtOnceAreBothHeardAndTheDefaultChangingChangesNothing) {
    // Neither player's sink ever becomes the default: both servers move a stream on the default
    // sink to each new default, and a move is the case above.
    server->loadNullSink("usb", kRate);
    server->loadNullSink("hdmi", kRate);
    startCvaudio();
    players.push_back(server->play("headset", tone("headset", 60, 440, 0.25)));
    players.push_back(server->play("usb", tone("usb", 60, 660, 0.25)));
    const std::string headset = inputOn("headset"), usb = inputOn("usb");
    ASSERT_FALSE(headset.empty() || usb.empty()) << server->pactl({"list", "sink-inputs"});
    std::this_thread::sleep_for(3s);
    const std::vector<std::pair<double, double>> both{{440, 0.25}, {660, 0.25}};
    expectSteadyTones(nextS(2), both, "before");

    // The default hops while both play: each hop rebuilds the logic's device, and neither tone
    // may lose or repeat a piece.
    const size_t from = run->count('S');
    int changes = 0;
    for (const char* to : {"hdmi", "spk", "hdmi", "spk"}) {
        server->setDefaultSink(to);
        ASSERT_TRUE(run->waitLog("koneen ääni: ulostulolaite vaihtui", 10s, ++changes))
            << run->log();
        std::this_thread::sleep_for(700ms);
    }
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(inputOn("headset"), headset) << server->pactl({"list", "sink-inputs"});
    ASSERT_EQ(inputOn("usb"), usb) << server->pactl({"list", "sink-inputs"});
    const auto all = run->samples('S');
    ASSERT_GT(all.size(), from + size_t(2 * kOut));
    expectSteadyTones(std::vector<float>(all.begin() + std::ptrdiff_t(from), all.end()), both,
                      "while the default changes");
    EXPECT_EQ(occurrences(run->log(), "laitteen vaihto epäonnistui"), 0) << run->log();
    EXPECT_EQ(run->finish(10s), 0);
}

// Sinks of every common rate with mono to 8 channels, all playing at once. Each plays an
// in-band tone (its level must hold within 0.1 dB) and, where the sink's rate allows, a tone
// above 8 kHz that a poor conversion folds into the band; a sink slower than 16 kHz leaves
// images above its own band instead. Everything but the tones must stay 100 dB below them.
struct SinkFormat {
    int rate;
    double tone;  // in band, at 0.2
    double high;  // above 8 kHz, at 0.2; 0 for none
};
const SinkFormat kFormats[] = {
    {8000, 3000, 0},      {16000, 1000, 0},    {44100, 1500, 14000},
    {48000, 2500, 12000}, {96000, 500, 44000},
};
const int kChannelCounts[] = {1, 2, 6, 8};

class SinkFormats : public ServerFixture,
                    public ::testing::WithParamInterface<std::tuple<ServerKind, int>> {
  protected:
    ServerKind serverKind() const override { return std::get<0>(GetParam()); }
    void setUpDevices() override {
        server->loadNullSink("spk", kRate);
        server->loadNullSink("mic", kRate);
        server->loadMicrophone("mic_in", "mic");
        server->setDefaultSink("spk");
        server->setDefaultSource("mic_in");
    }
    // Each case turns the channel counts one further along the sinks.
    int channelsOf(std::size_t sink) const {
        return kChannelCounts[(sink + std::size_t(std::get<1>(GetParam()))) % 4];
    }
};

TEST_P(SinkFormats, EachSinkIsRecordedAtItsOwnFormatAndConvertedOnceAtLevelWithoutAliases) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < std::size(kFormats); ++i) {
        const SinkFormat& f = kFormats[i];
        const int channels = channelsOf(i);
        // Appended: g++ 12 at -O3 takes `"s" + std::to_string(...)` for an overlapping copy.
        std::string name = "s";
        name += std::to_string(f.rate) + "_" + std::to_string(channels);
        names.push_back(std::move(name));
        int status = -1;
        server->pactl({"load-module", "module-null-sink", "sink_name=" + names.back(),
                       "rate=" + std::to_string(f.rate), "channels=" + std::to_string(channels),
                       "channel_map=" + channelMap(channels), "format=float32le"},
                      &status);
        ASSERT_EQ(status, 0) << names.back();
    }
    ASSERT_TRUE(waitFor(
        [&] {
            const std::string sinks = server->pactl({"list", "short", "sinks"});
            return std::all_of(names.begin(), names.end(), [&](const std::string& n) {
                return sinks.find(n) != std::string::npos;
            });
        },
        10s));
    // The rate each sink runs at, as the server reports it, by name.
    const auto rates = [&] {
        std::map<std::string, std::string> r;
        std::stringstream lines(server->pactl({"list", "short", "sinks"}));
        for (std::string line; std::getline(lines, line);) {
            const auto f = fields(line);
            if (f.size() > 3) r[f[1]] = f[3];
        }
        return r;
    };
    const auto before = rates();
    startCvaudio();

    std::vector<double> tones;
    for (std::size_t i = 0; i < std::size(kFormats); ++i) {
        const SinkFormat& f = kFormats[i];
        std::vector<std::pair<double, double>> sines{{f.tone, 0.2}};
        if (f.high > 0) sines.push_back({f.high, 0.2});
        tones.push_back(f.tone);
        cv::test::ProcessOptions o;
        o.env = server->clientEnv();
        o.out = o.err = cv::test::Redirect::file(server->dir() + "/players.log");
        players.emplace_back(
            std::vector<std::string>{
                "paplay", "--device=" + names[i], "--latency-msec=20",
                "--channel-map=" + channelMap(channelsOf(i)),
                toneFile(server->dir(), names[i], 6, f.rate, channelsOf(i), sines)},
            o);
    }
    // While they play, no sink is made to run at another rate for our sake.
    const auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - t0 < 5s) {
        if (serverKind() == ServerKind::PulseAudio) {
            ASSERT_EQ(rates(), before);
        }
        std::this_thread::sleep_for(100ms);
    }
    for (auto& p : players) ASSERT_TRUE(p.wait(30s));
    EXPECT_EQ(run->finish(10s), 0);

    // The two seconds in which the quietest of the tones is loudest: all of them play there.
    const auto s = run->samples('S');
    std::vector<float> best;
    double bestLevel = -1;
    for (size_t at = 0; at + size_t(2 * kOut) <= s.size(); at += size_t(kOut / 4)) {
        const std::vector<float> w(s.begin() + std::ptrdiff_t(at),
                                   s.begin() + std::ptrdiff_t(at + size_t(2 * kOut)));
        double level = 1;
        for (double t : tones) level = std::min(level, signal::toneAmplitude(w, t, kOut));
        if (level > bestLevel) {
            bestLevel = level;
            best = w;
        }
    }
    ASSERT_FALSE(best.empty());
    for (std::size_t i = 0; i < std::size(kFormats); ++i)
        EXPECT_NEAR(db(signal::toneAmplitude(best, kFormats[i].tone, kOut)), db(0.2), 0.1)
            << names[i];
    if (kRealTime) {
        EXPECT_LT(db(strongestOther(best, kOut, tones)), db(0.2) - 100);
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, Sinks, ::testing::ValuesIn(serverKinds()),
                         [](const auto& info) { return kindName(info.param); });

INSTANTIATE_TEST_SUITE_P(Servers, SinkFormats,
                         ::testing::Combine(::testing::ValuesIn(serverKinds()),
                                            ::testing::Range(0, 4)),
                         [](const auto& info) {
                             return std::string(kindName(std::get<0>(info.param))) + "_channels" +
                                    std::to_string(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace cv::testpulse
