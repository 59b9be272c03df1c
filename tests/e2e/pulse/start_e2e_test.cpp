// Sound that already plays when capture starts is in 'S' from its first moments, on a private
// PulseAudio and a private PipeWire pulse server.
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <thread>
#include <vector>

#include "tests/audio/pulse/sound_server.h"
#include "tests/e2e/pulse/cvaudio_run.h"
#include "tests/e2e/pulse/server_fixture.h"

namespace cv {
namespace {

using namespace std::chrono_literals;
using testpulse::CvaudioRun;
using testpulse::ServerKind;
using testpulse::SoundServer;

constexpr double kOut = 16000;
// ThreadSanitizer slows the start-up itself several times over: there the case runs for races.
#if defined(__SANITIZE_THREAD__)
constexpr double kMostLostS = 10;
#else
constexpr double kMostLostS = 0.3;
#endif

class StartOfCapture : public ::testing::TestWithParam<ServerKind> {};

TEST_P(StartOfCapture, SoundAlreadyPlayingIsInSFromTheStart) {
    SoundServer server(GetParam());
    server.loadNullSink("spk", 48000);
    server.loadNullSink("mic", 48000);
    server.loadMicrophone("mic_in", "mic");
    server.setDefaultSink("spk");
    server.setDefaultSource("mic_in");
    const std::string tone = testpulse::makeTone(server.dir(), "tone", 20, 48000, {{440, 0.3}});
    testpulse::Process player = server.play("spk", tone);
    // An idle null sink has rendered up to 2 s of silence ahead: only after that does the tone
    // really play (on PulseAudio), and sound that plays is what this is about.
    std::this_thread::sleep_for(3s);
    // Under a host that plays nothing, so that the player is none of the host's.
    CvaudioRun run({PARENT_PLAYER_PATH, "none", "0", "0", "--", CVAUDIO_PATH}, server.clientEnv(),
                   server.dir() + "/cvaudio.log");
    ASSERT_TRUE(run.waitCount('S', size_t(1.5 * kOut), 20s)) << run.log();
    ASSERT_EQ(run.finish(10s), 0) << run.log();
    EXPECT_EQ(run.log().find("Sanitizer"), std::string::npos) << run.log();

    // Where the tone begins in 'S' is how much of it was lost: a stream that takes long to
    // deliver its first data (a monitor of a whole sink on PulseAudio: about a second) shows here.
    const auto s = run.samples('S');
    std::size_t first = 0;
    while (first < s.size() && std::abs(s[first]) < 0.1f) ++first;
    ASSERT_LT(first, s.size()) << "no tone in 'S'";
    std::cerr << "[ start ] " << testpulse::kindName(GetParam()) << ": the tone begins "
              << double(first) / kOut * 1000 << " ms into 'S'\n";
    EXPECT_LT(double(first) / kOut, kMostLostS) << run.log();
}

INSTANTIATE_TEST_SUITE_P(Servers, StartOfCapture, ::testing::ValuesIn(testpulse::serverKinds()),
                         [](const auto& info) { return testpulse::kindName(info.param); });

}  // namespace
}  // namespace cv
