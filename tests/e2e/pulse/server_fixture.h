// A private sound server per test with the devices its suite sets up, and the test's cvaudio run
// and players; tear-down ends them in order (cvaudio, the players, then the server).

#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "tests/audio/pulse/sound_server.h"
#include "tests/e2e/pulse/cvaudio_run.h"

namespace cv::testpulse {

// The rate the suites' sinks run at, and cvaudio's output rate.
inline constexpr int kRate = 48000;
inline constexpr double kOut = 16000;

// The servers and paths every suite runs on: PulseAudio, PipeWire through its pulse server, and,
// when the build asks for it (CV_E2E_NATIVE_PIPEWIRE), PipeWire on its native interface.
inline std::vector<ServerKind> serverKinds() {
    std::vector<ServerKind> kinds{ServerKind::PulseAudio, ServerKind::PipeWire};
#ifdef CV_E2E_NATIVE_PIPEWIRE
    kinds.push_back(ServerKind::PipeWireNative);
#endif
    return kinds;
}

class ServerFixture : public ::testing::Test {
  protected:
    virtual ServerKind serverKind() const = 0;
    // The suite's sinks and defaults, on a fresh server or one that was restarted.
    virtual void setUpDevices() = 0;

    void SetUp() override {
        server = std::make_unique<SoundServer>(serverKind());
        setUpDevices();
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

    // By default under a host that plays nothing: the players the test starts are the host's
    // siblings, not its children, which would be left out with it. Returns once the tap is up.
    void startCvaudio(std::vector<std::string> argv = {PARENT_PLAYER_PATH, "none", "0", "0", "--",
                                                       CVAUDIO_PATH}) {
        run =
            std::make_unique<CvaudioRun>(argv, server->clientEnv(), server->dir() + "/cvaudio.log");
        ASSERT_TRUE(run->waitLog("koneen ääni: prosessitappi ", std::chrono::seconds(20)))
            << run->log();
    }

    std::unique_ptr<SoundServer> server;
    std::unique_ptr<CvaudioRun> run;
    std::vector<Process> players;
};

}  // namespace cv::testpulse
