// The shipped cvaudio against a private PulseAudio and a private PipeWire pulse server: tones
// played into the default sink and the default source come out as 'S' and 'M' frames.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "tests/audio/pulse/sound_server.h"
#include "tests/e2e/pulse/cvaudio_run.h"
#include "tools/signal_measure.h"

namespace cv {
namespace {

using namespace std::chrono_literals;
using testpulse::CvaudioRun;
using testpulse::ServerKind;
using testpulse::SoundServer;
using testpulse::waitFor;

constexpr double kOut = 16000;
constexpr int kRate = 48000;

double dbOf(double level) {
    return signal::dbfs(level);
}

// The strongest stretch of `seconds` for a frequency, in quarter-second steps: a stretch well
// inside a played tone, clear of its start and end.
std::vector<float> bestWindow(const std::vector<float>& x, double freq, double seconds) {
    return signal::loudestWindow(x, freq, kOut, seconds);
}

class Cvaudio : public ::testing::TestWithParam<ServerKind> {
  protected:
    void SetUp() override {
        server = std::make_unique<SoundServer>(GetParam());
        server->loadNullSink("spk", kRate);
        server->loadNullSink("spk2", kRate);
        server->loadNullSink("mic", kRate);
        server->setDefaultSink("spk");
        server->setDefaultSource("mic.monitor");
    }
    void TearDown() override {
        // A sanitizer build of cvaudio reports what it found on standard error.
        if (run) {
            EXPECT_EQ(run->log().find("Sanitizer"), std::string::npos);
        }
        if (HasFailure() && run) std::cerr << "cvaudio log:\n" << run->log();
        run.reset();
        players.clear();
        server.reset();
    }

    std::string tone(const std::string& name, double seconds,
                     std::vector<std::pair<double, double>> sines) {
        return testpulse::makeTone(server->dir(), name, seconds, kRate, sines);
    }

    void startCvaudio(std::vector<std::string> argv = {CVAUDIO_PATH}) {
        run =
            std::make_unique<CvaudioRun>(argv, server->clientEnv(), server->dir() + "/cvaudio.log");
        ASSERT_TRUE(run->waitLog("koneen ääni: prosessitappi ", 20s)) << run->log();
    }

    // Waits until both streams flow (the microphone starts later, from the main queue).
    void waitBothFlow() {
        ASSERT_TRUE(run->waitLog("mikrofoni: 48000 Hz", 20s)) << run->log();
        ASSERT_TRUE(run->waitCount('S', size_t(kOut), 20s));
        ASSERT_TRUE(run->waitCount('M', size_t(kOut), 20s));
    }

    std::string moduleOf(const std::string& sink) {
        std::stringstream lines(server->pactl({"list", "short", "modules"}));
        for (std::string line; std::getline(lines, line);)
            if (line.find("sink_name=" + sink + " ") != std::string::npos ||
                line.find("sink_name=" + sink + "\t") != std::string::npos ||
                (line.find("sink_name=" + sink) != std::string::npos &&
                 line.find("sink_name=" + sink) + sink.size() + 10 == line.size()))
                return line.substr(0, line.find('\t'));
        return {};
    }

    std::unique_ptr<SoundServer> server;
    std::unique_ptr<CvaudioRun> run;
    std::vector<testpulse::Child> players;
};

TEST_P(Cvaudio, TonesReachTheirOwnStreamsAtLevelWithoutAliases) {
    startCvaudio();
    waitBothFlow();
    // Above 8 kHz: 12 kHz would fold to 4 kHz, 11 kHz to 5 kHz.
    players.push_back(server->play("spk", tone("s", 5, {{440, 0.5}, {12000, 0.25}})));
    players.push_back(server->play("mic", tone("m", 5, {{1000, 0.5}, {11000, 0.25}})));
    ASSERT_TRUE(players[0].wait(30s));
    ASSERT_TRUE(players[1].wait(30s));
    const size_t s0 = run->count('S'), m0 = run->count('M');
    ASSERT_TRUE(run->waitCount('S', s0 + size_t(kOut), 10s));
    ASSERT_TRUE(run->waitCount('M', m0 + size_t(kOut), 10s));
    EXPECT_EQ(run->finish(10s), 0);
    EXPECT_FALSE(run->badStream());

    const auto s = bestWindow(run->samples('S'), 440, 2.0);
    const auto m = bestWindow(run->samples('M'), 1000, 2.0);
    ASSERT_FALSE(s.empty());
    ASSERT_FALSE(m.empty());
    EXPECT_NEAR(signal::dominantFrequency(s, kOut), 440, 1);
    EXPECT_NEAR(signal::dominantFrequency(m, kOut), 1000, 1);
    EXPECT_NEAR(dbOf(signal::toneAmplitude(s, 440, kOut)), dbOf(0.5), 1.0);
    EXPECT_NEAR(dbOf(signal::toneAmplitude(m, 1000, kOut)), dbOf(0.5), 1.0);
    // Neither leaks into the other.
    EXPECT_LT(dbOf(signal::toneAmplitude(s, 1000, kOut)), dbOf(0.5) - 90);
    EXPECT_LT(dbOf(signal::toneAmplitude(m, 440, kOut)), dbOf(0.5) - 90);
    // What plays above 8 kHz leaves no alias.
    EXPECT_LT(dbOf(signal::toneAmplitude(s, 4000, kOut)), dbOf(0.25) - 90);
    EXPECT_LT(dbOf(signal::toneAmplitude(m, 5000, kOut)), dbOf(0.25) - 90);
}

TEST_P(Cvaudio, TheParentsOwnPlaybackIsLeftOut) {
    players.push_back(server->play("spk", tone("a", 30, {{440, 0.5}})));
    startCvaudio({PARENT_PLAYER_PATH, "660", "0.5", "--", CVAUDIO_PATH});
    // The parent really plays, on the same sink.
    ASSERT_NE(server->pactl({"list", "sink-inputs"}).find("parent_player"), std::string::npos);
    // Per-stream monitors take a moment to deliver.
    ASSERT_TRUE(run->waitCount('S', size_t(6 * kOut), 30s));
    EXPECT_EQ(run->finish(10s), 0);
    const auto all = run->samples('S');
    const auto s = bestWindow(all, 440, 2.0);
    const double a440 = signal::toneAmplitude(s, 440, kOut);
    EXPECT_NEAR(dbOf(a440), dbOf(0.5), 1.0);
    EXPECT_LT(dbOf(signal::toneAmplitude(s, 660, kOut)), dbOf(a440) - 40);
    // Nowhere in the whole capture, not only in its best stretch.
    EXPECT_LT(dbOf(signal::toneAmplitude(all, 660, kOut)), dbOf(a440) - 40);
}

TEST_P(Cvaudio, BothStreamsKeepTimeThroughSilenceAndSound) {
    startCvaudio();
    waitBothFlow();
    // From here on both flow: each must gain 16000 samples a second, sound or not.
    const auto t1 = std::chrono::steady_clock::now();
    const size_t s1 = run->count('S'), m1 = run->count('M');
    std::this_thread::sleep_for(10s);
    players.push_back(server->play("spk", tone("a", 3, {{440, 0.5}})));
    players.push_back(server->play("spk", tone("b", 2, {{550, 0.5}})));
    players.push_back(server->play("mic", tone("c", 3, {{1000, 0.5}})));
    for (auto& p : players) ASSERT_TRUE(p.wait(30s));
    std::this_thread::sleep_for(6s);
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
    const double sGot = double(run->count('S') - s1) / kOut;
    const double mGot = double(run->count('M') - m1) / kOut;
    EXPECT_EQ(run->finish(10s), 0);
    // 1 %, and one microphone buffer (85 ms) at either end of the count.
    const double bound = 0.01 * elapsed + 0.1;
    EXPECT_NEAR(sGot, elapsed, bound) << "S seconds over " << elapsed << " s";
    EXPECT_NEAR(mGot, elapsed, bound) << "M seconds over " << elapsed << " s";
    // And the tone is in there.
    EXPECT_GT(signal::toneAmplitude(bestWindow(run->samples('S'), 440, 1.0), 440, kOut), 0.4);
}

// A minute under an excluded parent, with other players coming and going: per-stream monitors
// start and stop, and both streams still gain 16000 samples a second.
TEST_P(Cvaudio, AMinuteOfPlayersComingAndGoingKeepsTime) {
    startCvaudio({PARENT_PLAYER_PATH, "660", "0.5", "--", CVAUDIO_PATH});
    waitBothFlow();
    const auto t1 = std::chrono::steady_clock::now();
    const size_t s1 = run->count('S'), m1 = run->count('M');
    const std::string a = tone("a", 4, {{440, 0.5}});
    const std::string b = tone("b", 3, {{550, 0.5}});
    for (int i = 0; i < 6; ++i) {
        testpulse::Child p = server->play("spk", i % 2 ? a : b);
        std::this_thread::sleep_for(10s);
        EXPECT_TRUE(p.wait(10s));
    }
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
    const double sGot = double(run->count('S') - s1) / kOut;
    const double mGot = double(run->count('M') - m1) / kOut;
    EXPECT_EQ(run->finish(10s), 0);
    EXPECT_NEAR(sGot, elapsed, 0.01 * elapsed) << "S seconds over " << elapsed << " s";
    EXPECT_NEAR(mGot, elapsed, 0.01 * elapsed) << "M seconds over " << elapsed << " s";
    const auto all = run->samples('S');
    const double a440 = signal::toneAmplitude(bestWindow(all, 440, 2.0), 440, kOut);
    EXPECT_NEAR(dbOf(a440), dbOf(0.5), 1.0);
    EXPECT_LT(dbOf(signal::toneAmplitude(all, 660, kOut)), dbOf(a440) - 40);
}

TEST_P(Cvaudio, FollowsTheDefaultSinkAndRebuildsWhenSinksGo) {
    startCvaudio();
    waitBothFlow();
    server->setDefaultSink("spk2");
    ASSERT_TRUE(run->waitLog("koneen ääni: ulostulolaite vaihtui", 10s)) << run->log();
    players.push_back(server->play("spk2", tone("b", 4, {{550, 0.5}})));
    ASSERT_TRUE(players.back().wait(30s));
    const size_t s0 = run->count('S');
    ASSERT_TRUE(run->waitCount('S', s0 + size_t(kOut / 2), 10s));
    EXPECT_NEAR(dbOf(signal::toneAmplitude(bestWindow(run->samples('S'), 550, 2.0), 550, kOut)),
                dbOf(0.5), 1.0);
    // The old device's stream is gone: one tap stream and the microphone's are left.
    EXPECT_TRUE(waitFor([&] { return server->sourceOutputs().size() == 2; }, 10s))
        << server->pactl({"list", "source-outputs"});

    // Every sink goes: the rebuild works with what is left (the tap alone when nothing is).
    const int before = testpulse::occurrences(run->log(), "koneen ääni: ulostulolaite vaihtui");
    for (const char* sink : {"spk2", "spk"}) {
        const std::string module = moduleOf(sink);
        ASSERT_FALSE(module.empty()) << server->pactl({"list", "short", "modules"});
        server->unloadModule(module);
    }
    ASSERT_TRUE(run->waitLog("koneen ääni: ulostulolaite vaihtui", 10s, before + 1)) << run->log();
    EXPECT_EQ(testpulse::occurrences(run->log(), "laitteen vaihto epäonnistui"), 0) << run->log();
    // Time keeps flowing.
    const size_t s1 = run->count('S');
    EXPECT_TRUE(run->waitCount('S', s1 + size_t(kOut), 10s));
    EXPECT_EQ(run->finish(10s), 0);
}

TEST_P(Cvaudio, AnotherDefaultSourceRestartsTheMicrophoneAtItsRate) {
    server->loadNullSink("mic44", 44100);
    startCvaudio();
    waitBothFlow();
    server->setDefaultSource("mic44.monitor");
    ASSERT_TRUE(run->waitLog("mikrofoni: laite vaihtui", 10s)) << run->log();
    ASSERT_TRUE(run->waitLog("mikrofoni: 44100 Hz", 10s)) << run->log();
    players.push_back(
        server->play("mic44", testpulse::makeTone(server->dir(), "m44", 4, 44100, {{1000, 0.5}})));
    ASSERT_TRUE(players.back().wait(30s));
    const size_t m0 = run->count('M');
    ASSERT_TRUE(run->waitCount('M', m0 + size_t(kOut / 2), 10s));
    EXPECT_EQ(run->finish(10s), 0);
    const auto m = bestWindow(run->samples('M'), 1000, 2.0);
    EXPECT_NEAR(dbOf(signal::toneAmplitude(m, 1000, kOut)), dbOf(0.5), 1.0);
    EXPECT_EQ(testpulse::occurrences(run->log(), "mikrofoni: laite vaihtui"), 1) << run->log();
}

TEST_P(Cvaudio, EndOfInputEndsCaptureAndLeavesNoStreamOnTheServer) {
    startCvaudio();
    waitBothFlow();
    EXPECT_FALSE(server->sourceOutputs().empty());
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(run->finish(10s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_TRUE(waitFor([&] { return server->sourceOutputs().empty(); }, 10s))
        << server->pactl({"list", "source-outputs"});
}

TEST_P(Cvaudio, ServerGoingAwayNeitherCrashesNorHangs) {
    startCvaudio();
    waitBothFlow();
    server->stop();
    // Each source says what failed and goes quiet.
    EXPECT_TRUE(run->waitLog("koneen ääni: laitteen vaihto epäonnistui ", 10s)) << run->log();
    EXPECT_TRUE(run->waitLog("mikrofoni: laite vaihtui", 10s)) << run->log();
    EXPECT_TRUE(run->waitLog("mikrofoni: ei syöttölaitetta", 10s)) << run->log();
    // Both go on carrying silence, on the clock.
    std::this_thread::sleep_for(500ms);
    const auto t1 = std::chrono::steady_clock::now();
    const size_t s = run->count('S'), m = run->count('M');
    std::this_thread::sleep_for(2s);
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
    EXPECT_NEAR(double(run->count('S') - s) / kOut, elapsed, 0.2);
    EXPECT_NEAR(double(run->count('M') - m) / kOut, elapsed, 0.2);
    const auto sAll = run->samples('S'), mAll = run->samples('M');
    for (size_t i = s; i < sAll.size(); ++i) ASSERT_EQ(sAll[i], 0.0f) << "S " << i;
    for (size_t i = m; i < mAll.size(); ++i) ASSERT_EQ(mAll[i], 0.0f) << "M " << i;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(run->finish(10s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

INSTANTIATE_TEST_SUITE_P(Servers, Cvaudio,
                         ::testing::Values(ServerKind::PulseAudio, ServerKind::PipeWire),
                         [](const auto& info) { return testpulse::kindName(info.param); });

// No server answers: cvaudio starts none, says the tap cannot start, and ends with status 1.
TEST(CvaudioWithoutServer, TapLineStatusOneAndUnknownPermission) {
    char dir[] = "/tmp/cvnoserver.XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const testpulse::Env env{{"PULSE_SERVER", std::string("unix:") + dir + "/none"},
                             {"XDG_RUNTIME_DIR", dir},
                             {"DBUS_SESSION_BUS_ADDRESS", ""},
                             {"DISPLAY", ""}};
    {
        CvaudioRun run({CVAUDIO_PATH}, env, std::string(dir) + "/log");
        EXPECT_EQ(run.child().wait(10s), 1);
        const std::string log = run.log();
        EXPECT_EQ(log.rfind("cvaudio: koneen ääni: prosessitappi ei käynnisty (", 0), 0u) << log;
        EXPECT_NE(log.find("); tarkista lupa: Järjestelmäasetukset > Tietosuoja ja turvallisuus > "
                           "Näytön ja järjestelmän äänen tallennus > Vain järjestelmän äänen "
                           "tallennus\n"),
                  std::string::npos)
            << log;
        EXPECT_EQ(testpulse::occurrences(log, "\n"), 1) << log;
        EXPECT_EQ(run.count('S') + run.count('M'), 0u);
    }
    int status = -1;
    const std::string word = testpulse::runOutput({CVAUDIO_PATH, "--lupa"}, env, &status);
    EXPECT_EQ(word, "tuntematon\n");
    EXPECT_EQ(status, 0);
    std::remove((std::string(dir) + "/log").c_str());
    rmdir(dir);
}

}  // namespace
}  // namespace cv
