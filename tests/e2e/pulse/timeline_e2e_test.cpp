// 'S' and 'M' on one timeline, on a private PulseAudio and a private PipeWire pulse server: the
// default source records the default sink (a source remapped from its monitor, as a monitor
// itself is no microphone), so the same bursts reach both streams and must
// start at the same sample index in each, at the start (bursts already playing), across sink
// changes, across a server restart and after a parent that stopped reading for 30 s.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/audio/pulse/sound_server.h"
#include "tests/e2e/pulse/cvaudio_run.h"
#include "tests/e2e/pulse/server_fixture.h"

namespace cv::testpulse {
namespace {

using namespace std::chrono_literals;

constexpr double kMaxOffsetMs = 20;
// ThreadSanitizer slows cvaudio several times over, and fifty monitor streams or a rebuild can
// then fall behind real time: there the timing cases run for the races they may show, and the
// clock is held to its bound in the other builds.
#if defined(__SANITIZE_THREAD__)
constexpr bool kRealTime = false;
#else
constexpr bool kRealTime = true;
#endif

// 40 ms bursts of 1 kHz with unequal gaps (from 250 ms in steps of 20 ms, eleven of them, then
// again), so that within 3.9 s only one offset lines two copies up: a float32 stereo wav, 48 kHz.
std::string makeBursts(const std::string& dir, double seconds) {
    const std::string path = dir + "/bursts.wav";
    const auto frames = uint32_t(seconds * kRate);
    std::vector<float> x(size_t(frames) * 2, 0.0f);
    double t = 0.1;
    for (int k = 1; t < seconds; ++k, t += 0.25 + 0.02 * (k % 11)) {
        for (auto i = uint32_t(t * kRate); i < std::min(frames, uint32_t((t + 0.04) * kRate)); ++i)
            x[2 * i] = x[2 * i + 1] =
                float(0.5 * std::sin(2 * M_PI * 1000 * (i / double(kRate) - t)));
    }
    std::ofstream f(path, std::ios::binary);
    auto u32 = [&f](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&f](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    const uint32_t bytes = uint32_t(x.size() * 4);
    f.write("RIFF", 4);
    u32(36 + bytes);
    f.write("WAVEfmt ", 8);
    u32(16);
    u16(3);  // IEEE float
    u16(2);
    u32(kRate);
    u32(kRate * 8);
    u16(8);
    u16(32);
    f.write("data", 4);
    u32(bytes);
    f.write(reinterpret_cast<const char*>(x.data()), bytes);
    return path;
}

// Sample indices where a burst starts, from `from` on.
std::vector<long> onsets(const std::vector<float>& x, size_t from, size_t to) {
    std::vector<long> o;
    for (size_t j = from; j < std::min(to, x.size());) {
        if (std::abs(x[j]) > 0.05f) {
            o.push_back(long(j));
            j += 4000;
        } else {
            ++j;
        }
    }
    return o;
}

// The one offset (M minus S, in ms) that lines most bursts up, and how many it lines up.
std::pair<double, int> offsetMs(const std::vector<float>& s, const std::vector<float>& m,
                                size_t from, size_t to) {
    const auto so = onsets(s, from, to), mo = onsets(m, from, to);
    double best = 1e9;
    int votes = 0;
    for (long a : mo)
        for (long b : so) {
            int n = 0;
            for (long c : mo)
                for (long d : so) n += std::abs((c - d) - (a - b)) <= 80;
            if (n > votes) votes = n, best = double(a - b) / 16.0;
        }
    return {best, votes};
}

// The child of `parent` (cvaudio under its host), found through the parent pids in /proc.
pid_t childOf(pid_t parent) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        pid_t ppid = 0;
        if (rest >> state >> ppid && ppid == parent) return pid_t(std::stol(name));
    }
    return -1;
}

long rssKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// The least and the most RSS of a process, read once a second for `seconds`.
struct RssRange {
    long least, most;
};

RssRange rssThrough(pid_t pid, int seconds) {
    const long first = rssKiB(pid);
    RssRange r{first, first};
    for (int i = 0; i < seconds; ++i) {
        std::this_thread::sleep_for(1s);
        r.least = std::min(r.least, rssKiB(pid));
        r.most = std::max(r.most, rssKiB(pid));
    }
    return r;
}

void expectFlat(const RssRange& r) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // (The sanitizers keep freed memory in quarantine or shadow it, so there RSS grows.)
    EXPECT_LE(r.most - r.least, 1024) << "RSS from " << r.least << " to " << r.most << " KiB";
#else
    (void)r;
#endif
}

class OneTimeline : public ServerFixture, public ::testing::WithParamInterface<ServerKind> {
  protected:
    ServerKind serverKind() const override { return GetParam(); }
    void SetUp() override {
        ServerFixture::SetUp();
        bursts = makeBursts(server->dir(), 40);
    }
    void setUpDevices() override {
        server->loadNullSink("spk", kRate);
        server->loadNullSink("spk2", kRate);
        server->loadMicrophone("spk_in", "spk");
        server->loadMicrophone("spk2_in", "spk2");
        server->setDefaultSink("spk");
        server->setDefaultSource("spk_in");
    }
    void startCvaudio() {
        ServerFixture::startCvaudio();
        tapLineSeen = std::chrono::steady_clock::now();
    }
    double elapsed() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - run->started())
            .count();
    }
    // Each stream holds what the clock says, within 0.1 s (what is on its way in the pipe
    // included). The clock starts between the program's start and its tap line, so the count
    // is at most the time since the one and at least the time since the other, less 0.1 s.
    void expectOnTheClock(const char* when) {
        const double most = elapsed();
        const double least =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - tapLineSeen).count();
        for (uint8_t kind : {uint8_t('S'), uint8_t('M')}) {
            const double got = double(run->count(kind)) / kOut;
            EXPECT_LE(got, most + 0.01) << kind << " " << when;
            EXPECT_GE(got, least - 0.1) << kind << " " << when;
        }
    }
    // Bursts between two instants line up within 20 ms.
    void expectLinedUp(double from, double to, const char* when) {
        const auto s = run->samples('S'), m = run->samples('M');
        const auto [offset, votes] = offsetMs(s, m, size_t(from * kOut), size_t(to * kOut));
        if (!kRealTime && votes < 4) return;  // nothing to line up yet in a slowed-down run
        EXPECT_GE(votes, 4) << when;
        EXPECT_LE(std::abs(offset), kMaxOffsetMs)
            << when << ": 'M' lies " << offset << " ms from 'S'";
        std::cerr << "[ offset ] " << kindName(GetParam()) << " " << when << ": " << offset
                  << " ms over " << votes << " bursts\n";
    }
    void playBursts() {
        players.push_back(server->play("spk", bursts));
        ASSERT_TRUE(waitFor(
            [&] {
                return server->pactl({"list", "short", "sink-inputs"}).size() > 0;
            },
            10s));
    }
    // Moves what plays, the default sink and the default source to `sink`.
    void switchTo(const std::string& sink) {
        std::stringstream lines(server->pactl({"list", "short", "sink-inputs"}));
        for (std::string line; std::getline(lines, line);)
            server->pactl({"move-sink-input", line.substr(0, line.find('\t')), sink});
        server->setDefaultSink(sink);
        server->setDefaultSource(sink + "_in");
    }

    std::string bursts;
    std::chrono::steady_clock::time_point tapLineSeen;
};

TEST_P(OneTimeline, LinedUpFromTheStartAndAcrossSinkChanges) {
    playBursts();
    std::this_thread::sleep_for(700ms);  // already playing when capture starts
    startCvaudio();
    std::this_thread::sleep_for(1500ms);
    expectOnTheClock("during start-up");
    std::this_thread::sleep_for(3500ms);
    expectOnTheClock("at 5 s");
    switchTo("spk2");
    ASSERT_TRUE(run->waitLog("koneen ääni: ulostulolaite vaihtui", 10s)) << run->log();
    ASSERT_TRUE(run->waitLog("mikrofoni: laite vaihtui", 10s)) << run->log();
    const double firstChange = elapsed();
    std::this_thread::sleep_for(5s);
    switchTo("spk");
    ASSERT_TRUE(run->waitLog("koneen ääni: ulostulolaite vaihtui", 10s, 2)) << run->log();
    const double secondChange = elapsed();
    std::this_thread::sleep_for(5s);
    expectOnTheClock("at the end");
    const double end = elapsed();
    EXPECT_EQ(run->finish(10s), 0);
    expectLinedUp(0, firstChange, "from the start");
    expectLinedUp(firstChange + 1, secondChange, "after a sink change");
    expectLinedUp(secondChange + 1, end, "after another");
}

TEST_P(OneTimeline, ServerGoneAndBackSilenceWhileGoneThenBothFlowAgain) {
    playBursts();
    startCvaudio();
    std::this_thread::sleep_for(3s);
    players.clear();
    server->stop();
    const double gone = elapsed();
    std::this_thread::sleep_for(3s);
    expectOnTheClock("while the server is gone");
    server->start();
    const auto back = std::chrono::steady_clock::now();
    setUpDevices();
    playBursts();
    // The log lines of device changes, and both carry sound again.
    ASSERT_TRUE(run->waitLog("koneen ääni: ulostulolaite vaihtui", 10s)) << run->log();
    ASSERT_TRUE(run->waitLog("mikrofoni: 48000 Hz", 10s, 2)) << run->log();
    const double returned = elapsed();
    EXPECT_LT(std::chrono::steady_clock::now() - back, 5s);
    std::this_thread::sleep_for(5s);
    expectOnTheClock("after the server came back");
    const double end = elapsed();
    EXPECT_EQ(run->finish(10s), 0);
    const auto s = run->samples('S'), m = run->samples('M');
    // Silence in both while it was gone.
    for (size_t i = size_t((gone + 0.3) * kOut); i < size_t(returned * kOut) - 1600; ++i) {
        ASSERT_EQ(s[i], 0.0f) << "S " << i;
        ASSERT_EQ(m[i], 0.0f) << "M " << i;
    }
    expectLinedUp(returned, end, "after the server came back");
}

TEST_P(OneTimeline, AParentThatStopsReadingFor30sLosesNothing) {
    playBursts();
    startCvaudio();
    std::this_thread::sleep_for(3s);
    run->pauseReading(true);
    std::this_thread::sleep_for(1s);  // the pipe is full by now
    const pid_t pid = childOf(run->child().pid());
    ASSERT_GT(pid, 0);
    const RssRange rss = rssThrough(pid, 29);
    run->pauseReading(false);
    std::this_thread::sleep_for(3s);
    expectOnTheClock("after the stall");
    const double end = elapsed();
    EXPECT_EQ(run->finish(10s), 0);
    expectFlat(rss);
    std::cerr << "[ rss ] " << kindName(GetParam()) << ": " << rss.least << " to " << rss.most
              << " KiB through the stall\n";
    expectLinedUp(end - 6, end, "after the stall");
}

// Past the queue's bound (40 s) the oldest samples go, and the same span from both streams: after
// a minute's stall both miss the same 20 s or so, and their bursts still line up.
TEST_P(OneTimeline, AStallPastTheBoundDropsTheSameSpanFromBoth) {
    bursts = makeBursts(server->dir(), 90);  // bursts until after the stall
    playBursts();
    startCvaudio();
    std::this_thread::sleep_for(3s);
    run->pauseReading(true);
    const pid_t pid = childOf(run->child().pid());
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(5s);  // the pipe is full and the queue filling
    const RssRange rss = rssThrough(pid, 55);
    run->pauseReading(false);
    std::this_thread::sleep_for(4s);
    const double at = elapsed();
    const double missingS = at - double(run->count('S')) / kOut;
    const double missingM = at - double(run->count('M')) / kOut;
    EXPECT_GT(missingS, 10) << "nothing was dropped from 'S'";
    EXPECT_GT(missingM, 10) << "nothing was dropped from 'M'";
    EXPECT_NEAR(missingS, missingM, 0.05) << "'S' misses " << missingS << " s, 'M' " << missingM;
    EXPECT_EQ(run->finish(10s), 0);
    expectFlat(rss);
    std::cerr << "[ dropped ] " << testpulse::kindName(GetParam()) << ": S " << missingS << " s, M "
              << missingM << " s; RSS " << rss.least << " to " << rss.most << " KiB\n";
    // The last seconds of both, by sample index: the indices no longer match the time elapsed.
    const double got = double(std::min(run->count('S'), run->count('M'))) / kOut;
    expectLinedUp(got - 6, got, "after a stall past the bound");
}

TEST_P(OneTimeline, EndOfInputDuringAStallEndsAtOnce) {
    startCvaudio();
    std::this_thread::sleep_for(2s);
    run->pauseReading(true);
    std::this_thread::sleep_for(4s);
    const auto t0 = std::chrono::steady_clock::now();
    run->child().closeInput();
    EXPECT_EQ(run->child().wait(5s), 0);
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer's own end of a process (its shadow memory) takes about a second more.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
#else
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
#endif
    run->pauseReading(false);
}

// Beyond sixteen streams the monitors send 60 ms pieces, and the timeline lets a stream trail by
// its chunk and 50 ms (and a tick) before it fills with silence. Each reading of a count, the
// first and every later one, may sit anywhere in that span, so two of them may differ by about
// 130 ms without any time lost; time lost or gained adds up over the checks instead.
constexpr double kFiftyPlayersSlack = 0.2;

// Fifty other players while the excluded parent plays: fifty per-stream monitors, and 'S' still
// keeps the clock and carries them.
TEST_P(OneTimeline, FiftyPlayersWhileTheParentPlaysKeepTime) {
    for (int i = 0; i < 50; ++i) players.push_back(server->play("spk", bursts));
    // The parent connects once the players have: PulseAudio refuses clients while its queue of
    // new connections is full, and a refused parent would leave nothing to exclude.
    size_t before = SIZE_MAX;
    waitFor(
        [&] {
            const std::string list = server->pactl({"list", "short", "sink-inputs"});
            const size_t now = size_t(std::count(list.begin(), list.end(), '\n'));
            const bool settled = now == before;
            before = now;
            if (!settled) std::this_thread::sleep_for(500ms);
            return settled;
        },
        10s);
    run = std::make_unique<CvaudioRun>(
        std::vector<std::string>{PARENT_PLAYER_PATH, "self", "660", "0.1", "--", CVAUDIO_PATH},
        server->clientEnv(), server->dir() + "/cvaudio.log");
    ASSERT_TRUE(run->waitLog("koneen ääni: prosessitappi ", 20s)) << run->log();
    // cvaudio starts after its parent has set up its own playback: counted from a first look.
    std::this_thread::sleep_for(1s);
    const double t0 = elapsed();
    const double s0 = double(run->count('S')) / kOut;
    const double m0 = double(run->count('M')) / kOut;
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(2s);
        const double t = elapsed() - t0;
        const double s = double(run->count('S')) / kOut - s0;
        const double m = double(run->count('M')) / kOut - m0;
        if (!kRealTime) continue;
        EXPECT_NEAR(s, t, kFiftyPlayersSlack) << "S with fifty players";
        EXPECT_NEAR(m, t, kFiftyPlayersSlack) << "M with fifty players";
    }
    // One monitor per playing stream but the parent's, and the microphone's stream (PulseAudio
    // takes fewer than fifty players: those it refused do not play).
    // The two lists are read one after the other while streams may still be made or remade, so
    // they are read again until they agree.
    std::string inputs;
    size_t playing = 0, outputs = 0;
    waitFor(
        [&] {
            inputs = server->pactl({"list", "short", "sink-inputs"});
            playing = size_t(std::count(inputs.begin(), inputs.end(), '\n'));
            outputs = server->sourceOutputs().size();
            return outputs == playing;
        },
        5s);
    EXPECT_GE(playing, 20u) << inputs;
    EXPECT_EQ(outputs, playing) << inputs;
    EXPECT_EQ(run->finish(10s), 0);
    // The bursts of fifty players at 0.5 each: loud, and in time with the clock.
    const auto s = run->samples('S');
    EXPECT_GE(onsets(s, size_t(2 * kOut), s.size()).size(), 10u);
}

INSTANTIATE_TEST_SUITE_P(Servers, OneTimeline, ::testing::ValuesIn(serverKinds()),
                         [](const auto& info) { return kindName(info.param); });

}  // namespace
}  // namespace cv::testpulse
