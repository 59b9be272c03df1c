// The promises of the simulated engine that the microphone tests lean on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "audio/platform/av.h"
#include "audio/platform/dispatch.h"
#include "audio/platform/sim/engine.h"

namespace {

using namespace std::chrono_literals;
using cv::av::AudioEngine;
using cv::av::PCMBuffer;

class SimEngine : public testing::Test {
  protected:
    void SetUp() override {
        cv::dispatch::drainMainQueue();
        cv::sim::resetEngineWorld();
    }
    void TearDown() override { cv::dispatch::drainMainQueue(); }
};

// Buffers reach the tap block on the engine's one thread, in the tap's format, and only while
// the engine runs with a tap.
TEST_F(SimEngine, DeliversOnItsOwnThreadOnlyWhileRunning) {
    cv::sim::setInputFormat(44100, 2);
    AudioEngine engine;
    auto& node = engine.inputNode();
    EXPECT_EQ(node.outputFormat(0).sampleRate, 44100);
    EXPECT_EQ(node.outputFormat(0).channelCount, 2u);

    std::atomic<int> calls{0};
    std::thread::id seen;
    cv::av::AudioFormat format;
    node.installTap(0, 4096, node.outputFormat(0), [&](const PCMBuffer& buffer) {
        seen = std::this_thread::get_id();
        format = buffer.format();
        ++calls;
    });
    EXPECT_EQ(cv::sim::deliverTone(512), 0);  // not started
    ASSERT_FALSE(engine.start().has_value());
    EXPECT_EQ(cv::sim::deliverTone(512, 1000, 3), 1);
    ASSERT_TRUE(cv::sim::settle());
    EXPECT_EQ(calls, 3);
    EXPECT_NE(seen, std::this_thread::get_id());
    EXPECT_EQ(format, node.outputFormat(0));

    engine.stop();
    EXPECT_EQ(cv::sim::deliverTone(512), 0);
    node.removeTap(0);
    node.removeTap(0);
    const auto c = cv::sim::engineCounters();
    EXPECT_EQ(c.tapsInstalled, 1);
    EXPECT_EQ(c.tapsRemoved, 1);
    EXPECT_EQ(c.removeTapCalls, 2);
    EXPECT_EQ(c.buffersDelivered, 3);
}

// stop() and removeTap() wait for a tap block that is running, so no block runs after they
// return; a block may itself stop the engine without waiting for itself.
TEST_F(SimEngine, StopWaitsForTheRunningBlock) {
    AudioEngine engine;
    std::promise<void> entered;
    std::promise<void> release;
    auto releaseFuture = release.get_future().share();
    std::atomic<bool> inside{false};
    engine.inputNode().installTap(0, 4096, cv::sim::inputFormat(), [&](const PCMBuffer&) {
        inside = true;
        entered.set_value();
        releaseFuture.wait();
        engine.stop();  // from inside: must not wait for itself
        inside = false;
    });
    ASSERT_FALSE(engine.start().has_value());
    ASSERT_EQ(cv::sim::deliverTone(256), 1);
    entered.get_future().wait();
    auto stopped = std::async(std::launch::async, [&] {
        engine.stop();
        return inside.load();
    });
    EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);
    release.set_value();
    EXPECT_FALSE(stopped.get());
}

// A change stops every running engine and hands each observer to the main queue, not to the
// caller; starts fail as scripted.
TEST_F(SimEngine, ChangesAndStartFailures) {
    AudioEngine engine;
    int changes = 0;
    cv::av::observeConfigurationChange(engine, [&] { ++changes; });
    engine.inputNode().installTap(0, 4096, cv::sim::inputFormat(), [](const PCMBuffer&) {});
    cv::sim::failStarts(cv::sim::defaultStartError(), 2);
    EXPECT_TRUE(engine.start().has_value());
    EXPECT_EQ(engine.start(), cv::sim::defaultStartError());
    EXPECT_FALSE(engine.start().has_value());
    EXPECT_EQ(cv::sim::deliverTone(256), 1);

    cv::sim::changeConfiguration(0, 1);
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(cv::sim::deliverTone(256), 0);  // stopped by the change
    EXPECT_EQ(cv::sim::inputFormat().sampleRate, 0);
    EXPECT_EQ(cv::dispatch::drainMainQueue(), 1u);
    EXPECT_EQ(changes, 1);
    const auto c = cv::sim::engineCounters();
    EXPECT_EQ(c.starts, 3);
    EXPECT_EQ(c.failedStarts, 2);
    EXPECT_EQ(c.observers, 1);
    EXPECT_EQ(c.stops, 0);  // the change's own stop is not the client's
    ASSERT_TRUE(cv::sim::settle());
}

}  // namespace
