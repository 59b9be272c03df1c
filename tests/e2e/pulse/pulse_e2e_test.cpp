// The shipped cvaudio against a private PulseAudio and a private PipeWire pulse server: tones
// played into the default sink and the default source come out as 'S' and 'M' frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <tuple>

#include "tests/audio/pulse/sound_server.h"
#include "tests/e2e/pulse/cvaudio_run.h"
#include "tests/e2e/pulse/server_fixture.h"
#include "tools/signal_measure.h"

namespace cv::testpulse {
namespace {

using namespace std::chrono_literals;

double dbOf(double level) {
    return signal::dbfs(level);
}

// The strongest stretch of `seconds` for a frequency, in quarter-second steps: a stretch well
// inside a played tone, clear of its start and end.
std::vector<float> bestWindow(const std::vector<float>& x, double freq, double seconds) {
    return signal::loudestWindow(x, freq, kOut, seconds);
}

// What a stream holds from sample `from` on.
std::vector<float> samplesFrom(const std::vector<float>& x, size_t from) {
    return std::vector<float>(x.begin() + std::ptrdiff_t(std::min(from, x.size())), x.end());
}

// A private server with two speakers and a microphone.
class ServerTest : public ServerFixture {
  protected:
    void setUpDevices() override {
        server->loadNullSink("spk", kRate);
        server->loadNullSink("spk2", kRate);
        server->loadNullSink("mic", kRate);
        server->loadMicrophone("mic_in", "mic");
        server->setDefaultSink("spk");
        server->setDefaultSource("mic_in");
    }

    std::string tone(const std::string& name, double seconds,
                     std::vector<std::pair<double, double>> sines) {
        return makeTone(server->dir(), name, seconds, kRate, sines);
    }

    // Plays a file of 1 kHz at 0.5 into a microphone (through its sink, or into its pipe), ends
    // the run, and expects the tone in 'M' at its level.
    void hearMicrophoneTone(Process player) {
        players.push_back(std::move(player));
        ASSERT_TRUE(players.back().wait(30s));
        const size_t m0 = run->count('M');
        ASSERT_TRUE(run->waitCount('M', m0 + size_t(kOut / 2), 10s));
        EXPECT_EQ(run->finish(10s), 0);
        const auto m = bestWindow(run->samples('M'), 1000, 2.0);
        EXPECT_NEAR(dbOf(signal::toneAmplitude(m, 1000, kOut)), dbOf(0.5), 1.0);
    }

    // Waits until both streams flow (the microphone starts later, from the main queue).
    void waitBothFlow() {
        ASSERT_TRUE(run->waitLog("mikrofoni: 48000 Hz", 20s)) << run->log();
        ASSERT_TRUE(run->waitCount('S', size_t(kOut), 20s));
        ASSERT_TRUE(run->waitCount('M', size_t(kOut), 20s));
    }

    // From now on for two seconds, `kind` holds exact zeros and gains 16000 of them a second.
    void expectSilenceOnTheClock(uint8_t kind) {
        const auto t1 = std::chrono::steady_clock::now();
        const size_t from = run->count(kind);
        std::this_thread::sleep_for(2s);
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
        EXPECT_NEAR(double(run->count(kind) - from) / kOut, elapsed, 0.2) << kind;
        const auto all = run->samples(kind);
        for (size_t i = from; i < all.size(); ++i) ASSERT_EQ(all[i], 0.0f) << kind << " " << i;
    }

    // The microphone is gone and the server fell back on a monitor while both sinks play: 'M'
    // is silence, however loud the monitor, and the next microphone that comes is followed.
    void expectNoMicrophoneThenANewOne() {
        ASSERT_TRUE(run->waitLog("mikrofoni: ei syöttölaitetta", 10s)) << run->log();
        ASSERT_NE(server->pactl({"get-default-source"}).find(".monitor"), std::string::npos)
            << server->pactl({"get-default-source"});
        const int started = occurrences(run->log(), "mikrofoni: 48000 Hz");
        players.push_back(server->play("spk", tone("speaker", 30, {{440, 0.5}})));
        players.push_back(server->play("mic", tone("voice", 30, {{1000, 0.5}})));
        std::this_thread::sleep_for(1s);
        expectSilenceOnTheClock('M');
        EXPECT_EQ(occurrences(run->log(), "mikrofoni: 48000 Hz"), started) << run->log();
        // A new real source: the server makes it the default by itself.
        server->loadMicrophone("mic2_in", "mic");
        ASSERT_TRUE(run->waitLog("mikrofoni: 48000 Hz", 10s, started + 1)) << run->log();
        std::this_thread::sleep_for(1s);
        const size_t m0 = run->count('M');
        ASSERT_TRUE(run->waitCount('M', m0 + size_t(2 * kOut), 10s));
        const auto m = samplesFrom(run->samples('M'), m0);
        EXPECT_NEAR(dbOf(signal::toneAmplitude(m, 1000, kOut)), dbOf(0.5), 1.0) << run->log();
        EXPECT_LT(dbOf(signal::toneAmplitude(m, 440, kOut)), dbOf(0.5) - 90) << run->log();
        EXPECT_EQ(run->finish(10s), 0);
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
};

class Cvaudio : public ServerTest, public ::testing::WithParamInterface<ServerKind> {
  protected:
    ServerKind serverKind() const override { return GetParam(); }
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
    EXPECT_NEAR(signal::dominantFrequency(m, kOut), 1000, 1);
    EXPECT_NEAR(dbOf(signal::toneAmplitude(s, 440, kOut)), dbOf(0.5), 1.0);
    EXPECT_NEAR(dbOf(signal::toneAmplitude(m, 1000, kOut)), dbOf(0.5), 1.0);
    // Neither leaks into the other: the sink that feeds the microphone plays nothing anyone
    // hears but the meeting, through 'M'.
    EXPECT_LT(dbOf(signal::toneAmplitude(s, 1000, kOut)), dbOf(0.5) - 90);
    EXPECT_LT(dbOf(signal::toneAmplitude(m, 440, kOut)), dbOf(0.5) - 90);
    // What plays above 8 kHz leaves no alias.
    EXPECT_LT(dbOf(signal::toneAmplitude(s, 4000, kOut)), dbOf(0.25) - 90);
    EXPECT_LT(dbOf(signal::toneAmplitude(m, 5000, kOut)), dbOf(0.25) - 90);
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
    startCvaudio({PARENT_PLAYER_PATH, "self", "660", "0.5", "--", CVAUDIO_PATH});
    waitBothFlow();
    const auto t1 = std::chrono::steady_clock::now();
    const size_t s1 = run->count('S'), m1 = run->count('M');
    const std::string a = tone("a", 4, {{440, 0.5}});
    const std::string b = tone("b", 3, {{550, 0.5}});
    for (int i = 0; i < 6; ++i) {
        Process p = server->play("spk", i % 2 ? a : b);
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
    // Nothing plays any more: no stream of the tap is left, on the old device or the new one,
    // only the microphone's.
    EXPECT_TRUE(waitFor([&] { return server->sourceOutputs().size() == 1; }, 10s))
        << server->pactl({"list", "source-outputs"});

    // Every sink goes: the rebuild works with what is left (the tap alone when nothing is).
    const int before = occurrences(run->log(), "koneen ääni: ulostulolaite vaihtui");
    for (const char* sink : {"spk2", "spk"}) {
        const std::string module = moduleOf(sink);
        ASSERT_FALSE(module.empty()) << server->pactl({"list", "short", "modules"});
        server->unloadModule(module);
    }
    ASSERT_TRUE(run->waitLog("koneen ääni: ulostulolaite vaihtui", 10s, before + 1)) << run->log();
    EXPECT_EQ(occurrences(run->log(), "laitteen vaihto epäonnistui"), 0) << run->log();
    // Time keeps flowing.
    const size_t s1 = run->count('S');
    EXPECT_TRUE(run->waitCount('S', s1 + size_t(kOut), 10s));
    EXPECT_EQ(run->finish(10s), 0);
}

TEST_P(Cvaudio, AnotherDefaultSourceRestartsTheMicrophoneAtItsRate) {
    server->loadNullSink("mic44", 44100);
    server->loadMicrophone("mic44_in", "mic44", 44100);
    startCvaudio();
    waitBothFlow();
    server->setDefaultSource("mic44_in");
    ASSERT_TRUE(run->waitLog("mikrofoni: laite vaihtui", 10s)) << run->log();
    ASSERT_TRUE(run->waitLog("mikrofoni: 44100 Hz", 10s)) << run->log();
    hearMicrophoneTone(server->playMicrophone(
        "mic44_in", makeTone(server->dir(), "m44", 4, 44100, {{1000, 0.5}})));
    EXPECT_EQ(occurrences(run->log(), "mikrofoni: laite vaihtui"), 1) << run->log();
}

// The server ends the microphone's stream while its source stays (a mixer, a policy, a node that
// failed): the microphone is made again with the lines of a device change, and its sound comes
// back.
TEST_P(Cvaudio, MicrophoneStreamEndedByTheServerIsMadeAgain) {
    startCvaudio();
    waitBothFlow();
    const auto fields = [](const std::string& line) {
        std::vector<std::string> f;
        std::stringstream in(line);
        for (std::string field; std::getline(in, field, '\t');) f.push_back(field);
        return f;
    };
    std::string micIndex;
    std::stringstream sources(server->pactl({"list", "short", "sources"}));
    for (std::string line; std::getline(sources, line);)
        if (fields(line).size() > 1 && fields(line)[1] == "mic_in") micIndex = fields(line)[0];
    std::string ours;
    for (const std::string& line : server->sourceOutputs())
        if (fields(line).size() > 1 && fields(line)[1] == micIndex) ours = fields(line)[0];
    ASSERT_FALSE(ours.empty()) << micIndex << "\n" << server->pactl({"list", "source-outputs"});
    const int changes = occurrences(run->log(), "mikrofoni: laite vaihtui");
    // A loaded PipeWire now and then acknowledges a kill and keeps the stream (nothing reaches
    // its client): the kill is asked again until the stream has left the server's list.
    const auto gone = [&] {
        for (const std::string& line : server->sourceOutputs())
            if (!fields(line).empty() && fields(line)[0] == ours) return false;
        return true;
    };
    int kills = 0;
    while (!gone() && kills < 5) {
        ASSERT_TRUE(server->killSourceOutput(uint32_t(std::stoul(ours))));
        ++kills;
        waitFor(gone, 2s);
    }
    std::cerr << "[ kills ] " << kindName(GetParam()) << ": " << kills << "\n";
    ASSERT_TRUE(gone()) << server->pactl({"list", "source-outputs"});
    ASSERT_TRUE(run->waitLog("mikrofoni: laite vaihtui", 10s, changes + 1)) << run->log();
    ASSERT_TRUE(run->waitLog("mikrofoni: 48000 Hz", 10s, 2)) << run->log();
    hearMicrophoneTone(server->play("mic", tone("m", 3, {{1000, 0.5}})));
    EXPECT_EQ(occurrences(run->log(), "mikrofoni: laite vaihtui"), changes + 1) << run->log();
}

// The default sink and source hop to a device that is gone a moment later, and back, again and
// again while a player plays on (a headset that connects and drops): no stream made during a
// hop outlives it, and the defaults of the end are followed on both streams.
TEST_P(Cvaudio, DefaultsHoppingToAPassingDeviceLeaveNoStreamAndAreFollowed) {
    players.push_back(server->play("spk", tone("long", 60, {{440, 0.5}})));
    startCvaudio();
    waitBothFlow();
    const auto twoStreams = [&] { return server->sourceOutputs().size() == 2; };
    ASSERT_TRUE(waitFor(twoStreams, 10s)) << server->pactl({"list", "short", "source-outputs"});
    for (int hop = 0; hop < 12; ++hop) {
        const std::string module = server->loadNullSink("passing", kRate);
        const std::string source = server->loadMicrophone("passing_in", "spk2");
        server->setDefaultSource("passing_in");
        server->setDefaultSink("passing");
        server->unloadModule(source);
        server->unloadModule(module);
        server->setDefaultSink("spk");
        server->setDefaultSource("mic_in");
        std::this_thread::sleep_for(hop % 2 ? 50ms : 300ms);
    }
    // The player's monitor and the microphone, nothing more.
    EXPECT_TRUE(waitFor(twoStreams, 10s)) << server->pactl({"list", "short", "source-outputs"});
    std::this_thread::sleep_for(2s);
    const size_t s0 = run->count('S'), m0 = run->count('M');
    players.push_back(server->play("mic", tone("m", 3, {{1000, 0.5}})));
    ASSERT_TRUE(players.back().wait(30s));
    ASSERT_TRUE(run->waitCount('M', m0 + size_t(3 * kOut), 10s));
    const auto s = bestWindow(samplesFrom(run->samples('S'), s0), 440, 1.0);
    const auto m = bestWindow(samplesFrom(run->samples('M'), m0), 1000, 1.0);
    EXPECT_NEAR(dbOf(signal::toneAmplitude(s, 440, kOut)), dbOf(0.5), 1.0) << run->log();
    EXPECT_NEAR(dbOf(signal::toneAmplitude(m, 1000, kOut)), dbOf(0.5), 1.0) << run->log();
    EXPECT_EQ(run->finish(10s), 0);
}

// Every device goes, then a new sink and a new microphone come and become the defaults, by the
// server's choice or the user's (PipeWire shows its dummy sink in between): both streams follow
// them, every time. PipeWire can leave a client that stayed connected without the new default.
TEST_P(Cvaudio, EveryDeviceGoneThenANewDefaultIsFollowed) {
    startCvaudio();
    waitBothFlow();
    const std::string file = tone("a", 2.5, {{440, 0.5}});
    for (int cycle = 0; cycle < 4; ++cycle) {
        SCOPED_TRACE(cycle);
        server->pactl({"unload-module", "module-remap-source"});
        server->pactl({"unload-module", "module-null-sink"});
        std::this_thread::sleep_for(700ms);
        const std::string name = "new" + std::to_string(cycle);
        server->loadNullSink(name, kRate);
        server->loadMicrophone(name + "_in", name);
        if (cycle % 2) {
            server->setDefaultSink(name);
            server->setDefaultSource(name + "_in");
        }
        std::this_thread::sleep_for(500ms);
        players.push_back(server->play(name, file));
        std::this_thread::sleep_for(1s);
        const size_t s0 = run->count('S'), m0 = run->count('M');
        ASSERT_TRUE(players.back().wait(10s));
        const auto s = samplesFrom(run->samples('S'), s0), m = samplesFrom(run->samples('M'), m0);
        // The new microphone records the new sink: 'M' hears the player as well.
        EXPECT_GT(signal::toneAmplitude(s, 440, kOut), 0.1) << run->log();
        EXPECT_GT(signal::toneAmplitude(m, 440, kOut), 0.1) << run->log();
    }
    EXPECT_EQ(run->finish(10s), 0);
}

TEST_P(Cvaudio, MicrophoneGoneWithOnlyMonitorsLeftIsSilenceUntilANewOne) {
    startCvaudio();
    waitBothFlow();
    server->pactl({"unload-module", "module-remap-source"});
    ASSERT_TRUE(run->waitLog("mikrofoni: laite vaihtui", 10s)) << run->log();
    expectNoMicrophoneThenANewOne();
}

// A desktop without a microphone: the default source is a monitor from the start.
TEST_P(Cvaudio, NoMicrophoneAtTheStartIsSilenceUntilOneComes) {
    server->pactl({"unload-module", "module-remap-source"});
    ASSERT_TRUE(waitFor(
        [&] { return server->pactl({"get-default-source"}).find(".monitor") != std::string::npos; },
        10s));
    startCvaudio();
    expectNoMicrophoneThenANewOne();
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
    expectSilenceOnTheClock('S');
    expectSilenceOnTheClock('M');
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(run->finish(10s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

// A parent may leave a standard stream closed; the program's own pipes and sockets must not
// take its number. No input ends capture at once, no output ends it as a reader that went away
// does, and without standard error the frames stay whole and capture goes on.
TEST_P(Cvaudio, ClosedStandardStreamsAreNotTakenByItsOwnDescriptors) {
    using cv::test::Redirect;
    for (const int closed : {0, 1, 2}) {
        SCOPED_TRACE("closed: fd " + std::to_string(closed));
        cv::test::ProcessOptions o;
        o.env = server->clientEnv();
        o.in = closed == 0 ? Redirect::closed() : Redirect::pipe();
        o.out = closed == 1 ? Redirect::closed() : Redirect::pipe();
        o.err = closed == 2 ? Redirect::closed() : Redirect::pipe();
        Process child({CVAUDIO_PATH}, o);
        if (closed == 2) {
            EXPECT_TRUE(child.waitOutput(
                [](const std::string& out) {
                    const auto parsed = frames::parse(out);
                    return parsed.badHeaderAt ||
                           (frames::joined(parsed.frames, 'S').size() >= size_t(kOut) &&
                            frames::joined(parsed.frames, 'M').size() >= size_t(kOut));
                },
                20s));
            child.closeInput();
        }
        const auto e = child.finish(15s);
        EXPECT_FALSE(e.timedOut);
        EXPECT_TRUE(e.exited) << "signal " << e.signal;
        EXPECT_EQ(e.status, 0);
        EXPECT_FALSE(frames::parse(child.output()).badHeaderAt.has_value());
        if (closed != 2) {
            EXPECT_EQ(child.error().rfind("cvaudio: koneen ääni: prosessitappi ", 0), 0u)
                << child.error();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, Cvaudio, ::testing::ValuesIn(serverKinds()),
                         [](const auto& info) { return kindName(info.param); });

// The host's own sound, in the shapes hosts have: cvaudio's parent plays 5 kHz itself, through
// helpers, or late; another process, started by the host's own parent, plays 440 Hz. The host's
// tone lies far from the other: on a loaded machine that player's stream can skip a few
// milliseconds, and the splatter of that gap and phase jump stands some 20 dB out of its
// surroundings at 660 Hz (-48 dBFS measured), while at 5 kHz it stays below -80 dBFS.
constexpr double kHostHz = 5000;
// Who runs in a PID namespace of its own (`unshare -pf --mount-proc`).
enum class Namespace {
    None,
    Host,     // the host, pid 1 there, with cvaudio and its helpers
    HostTwo,  // the host, pid 2 there under a shell (the shape of a Flatpak sandbox)
    Cvaudio,  // cvaudio alone, pid 1 there: the host and its helpers are out of its sight
};

struct HostCase {
    const char* name;
    const char* mode;  // of the parent player
    bool hostPlays;    // else a sibling of the host plays its tone, and it is recorded
    double seconds;    // of capture, after the first second
    Namespace ns = Namespace::None;
    // The host's tone is left out (else recorded at its level).
    bool leftOut() const { return hostPlays && ns != Namespace::Cvaudio; }
};

// So that failure messages name the case, not its bytes.
void PrintTo(const HostCase& c, std::ostream* os) {
    *os << c.name;
}

const HostCase kHostCases[] = {
    {"ParentItself", "self", true, 5},
    {"ParentOpensItsStreamLate", "late", true, 5},
    {"HelperChild", "child", true, 5},
    {"Grandchild", "grandchild", true, 5},
    {"HelperStartsAndStopsTenTimes", "bursts", true, 8},
    {"SiblingIsRecorded", "none", false, 5},
    {"HostIsPidOneOfItsNamespace", "child", true, 5, Namespace::Host},
    {"HostIsPidTwoOfItsNamespace", "child", true, 5, Namespace::HostTwo},
    {"HostOfACvaudioAloneInANamespaceIsRecorded", "child", true, 5, Namespace::Cvaudio},
};

// Whether this machine lets us make PID namespaces (as root, or with user namespaces).
bool canUnshare() {
    int status = -1;
    runOutput({"/usr/bin/unshare", "-pf", "--mount-proc", "true"}, {}, &status);
    return status == 0;
}

class HostSound : public ServerTest,
                  public ::testing::WithParamInterface<std::tuple<ServerKind, HostCase>> {
  protected:
    ServerKind serverKind() const override { return std::get<0>(GetParam()); }
};

TEST_P(HostSound, OnlyTheHostAndItsDescendantsAreLeftOut) {
    const HostCase& c = std::get<1>(GetParam());
    if (c.ns != Namespace::None && !canUnshare()) GTEST_SKIP() << "no PID namespaces here";
    players.push_back(server->play("spk", tone("a", 30, {{440, 0.5}})));
    if (!c.hostPlays) players.push_back(server->play("spk", tone("x", 30, {{kHostHz, 0.5}})));
    ASSERT_TRUE(waitFor(
        [&] {
            return occurrences(server->pactl({"list", "short", "sink-inputs"}), "\n") ==
                   int(players.size());
        },
        10s));
    std::vector<std::string> argv{
        PARENT_PLAYER_PATH, c.mode, std::to_string(int(kHostHz)), "0.5", "--", CVAUDIO_PATH};
    // A path: the parent player starts its program without a search.
    const std::vector<std::string> unshare{"/usr/bin/unshare", "-pf", "--mount-proc"};
    if (c.ns == Namespace::Host) argv.insert(argv.begin(), unshare.begin(), unshare.end());
    if (c.ns == Namespace::HostTwo) {
        // The shell stays as pid 1 (a command after the host keeps it from exec'ing the host).
        std::string line = "\"$@\"; exit $?";
        argv.insert(argv.begin(), {"/bin/sh", "-c", line, "sh"});
        argv.insert(argv.begin(), unshare.begin(), unshare.end());
    }
    if (c.ns == Namespace::Cvaudio) argv.insert(argv.end() - 1, unshare.begin(), unshare.end());
    startCvaudio(argv);
    ASSERT_TRUE(run->waitCount('S', size_t(kOut), 20s));
    // From here on 'S' must gain 16000 samples a second.
    const auto t1 = std::chrono::steady_clock::now();
    const size_t s1 = run->count('S');
    if (c.hostPlays) {
        // The host's sound really reaches the sink.
        EXPECT_TRUE(waitFor(
            [&] {
                return server->pactl({"list", "sink-inputs"}).find("parent_player") !=
                       std::string::npos;
            },
            5s));
    }
    ASSERT_TRUE(run->waitCount('S', s1 + size_t(c.seconds * kOut), 30s));
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
    const double sGot = double(run->count('S') - s1) / kOut;
    EXPECT_EQ(run->finish(10s), 0);

    const auto all = run->samples('S');
    // Everything from a quarter second after the first sound (the edge of silence and sound is
    // no sound of the host).
    const auto first = std::find_if(all.begin(), all.end(), [](float x) { return x > 0.1f; });
    ASSERT_LT(first + std::ptrdiff_t(kOut), all.end());
    const std::vector<float> after(first + std::ptrdiff_t(kOut / 4), all.end());
    // Levels from the best 2 s, as in the other cases: on a loaded machine a player skips now
    // and then, and its holes say nothing of our gain. What leaks is looked for everywhere.
    const double a440 = signal::toneAmplitude(bestWindow(after, 440, 2.0), 440, kOut);
    const double aHost = signal::toneAmplitude(after, kHostHz, kOut);
    // The loudest half second of the host's tone, as far as it stands out of the spectrum 100 Hz
    // either side: a burst of the tone (a 20 ms fragment or more) does; broadband splatter does
    // not.
    const auto loudest = signal::loudestWindow(after, kHostHz, kOut, 0.5);
    const double around = std::max(signal::toneAmplitude(loudest, kHostHz - 100, kOut),
                                   signal::toneAmplitude(loudest, kHostHz + 100, kOut));
    const double loudestHost = signal::toneAmplitude(loudest, kHostHz, kOut);
    const double burstHost = std::max(0.0, loudestHost - around);
    std::cerr << "440 Hz " << dbOf(a440) << " dBFS, " << kHostHz << " Hz " << dbOf(aHost)
              << " dBFS, loudest half second " << dbOf(loudestHost) << " dBFS (around it "
              << dbOf(around) << " dBFS); S " << sGot << " s over " << elapsed << " s\n";
    EXPECT_NEAR(dbOf(a440), dbOf(0.5), 1.0);
    EXPECT_EQ(occurrences(run->log(),
                          "koneen ääni: isäntä on toisessa PID-nimiavaruudessa; sen "
                          "ääni tallentuu"),
              c.ns == Namespace::Cvaudio ? 1 : 0)
        << run->log();
    if (c.leftOut()) {
        EXPECT_LT(dbOf(aHost), dbOf(a440) - 60);
        EXPECT_LT(dbOf(burstHost), dbOf(a440) - 60);
    } else {
        const auto sibling = bestWindow(after, kHostHz, 2.0);
        EXPECT_NEAR(dbOf(signal::toneAmplitude(sibling, kHostHz, kOut)), dbOf(0.5), 1.0);
    }
    EXPECT_NEAR(sGot, elapsed, 0.01 * elapsed + 0.1) << "S seconds over " << elapsed << " s";
}

INSTANTIATE_TEST_SUITE_P(Hosts, HostSound,
                         ::testing::Combine(::testing::ValuesIn(serverKinds()),
                                            ::testing::ValuesIn(kHostCases)),
                         [](const auto& info) {
                             return std::string(kindName(std::get<0>(info.param))) +
                                    std::get<1>(info.param).name;
                         });

// No server answers: cvaudio starts none, says the tap cannot start, and ends with status 1.
TEST(CvaudioWithoutServer, TapLineStatusOneAndUnknownPermission) {
    char dir[] = "/tmp/cvnoserver.XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const Env env{{"PULSE_SERVER", std::string("unix:") + dir + "/none"},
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
        EXPECT_EQ(occurrences(log, "\n"), 1) << log;
        EXPECT_EQ(run.count('S') + run.count('M'), 0u);
    }
    int status = -1;
    const std::string word = runOutput({CVAUDIO_PATH, "--lupa"}, env, &status);
    EXPECT_EQ(word, "tuntematon\n");
    EXPECT_EQ(status, 0);
    std::remove((std::string(dir) + "/log").c_str());
    rmdir(dir);
}

}  // namespace
}  // namespace cv::testpulse
