// Contracts of the boundary headers that the simulated backend keeps as the real one does.
#include <gtest/gtest.h>

#include <atomic>

#include "audio/platform/av.h"
#include "audio/platform/dispatch.h"
#include "audio/platform/hal.h"
#include "audio/platform/sim/engine.h"
#include "audio/platform/sim/hal.h"

namespace {

using cv::av::AudioEngine;
using cv::av::PCMBuffer;

class SimBoundary : public testing::Test {
  protected:
    void SetUp() override {
        cv::dispatch::drainMainQueue();
        cv::sim::resetEngineWorld();
        cv::sim::halWorld().reset();
    }
    void TearDown() override {
        EXPECT_TRUE(cv::sim::settle());
        cv::sim::halWorld().reset();
    }
};

// A second installTap replaces the first tap: from then on only the new block gets buffers, in
// float32 non-interleaved whatever the format asked for.
TEST_F(SimBoundary, ASecondTapReplacesTheFirst) {
    AudioEngine engine;
    auto& node = engine.inputNode();
    std::atomic<int> first{0};
    std::atomic<int> second{0};
    cv::av::AudioFormat asked = node.outputFormat(0);
    node.installTap(0, 4096, asked, [&](const PCMBuffer&) { ++first; });
    ASSERT_FALSE(engine.start().has_value());
    ASSERT_EQ(cv::sim::deliverTone(256), 1);
    ASSERT_TRUE(cv::sim::settle());
    asked.commonFormat = cv::av::CommonFormat::Int16;
    asked.interleaved = true;
    cv::av::AudioFormat got;
    node.installTap(0, 4096, asked, [&](const PCMBuffer& b) {
        got = b.format();
        ++second;
    });
    ASSERT_EQ(cv::sim::deliverTone(256, 1000, 2), 1);
    ASSERT_TRUE(cv::sim::settle());
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 2);
    EXPECT_EQ(got, node.outputFormat(0));
    EXPECT_EQ(cv::sim::engineCounters().tapsInstalled, 2);
}

// Bus 0 is the only bus, and a format without a rate or channels installs nothing.
TEST_F(SimBoundary, OnlyBusZeroTakesATap) {
    AudioEngine engine;
    auto& node = engine.inputNode();
    EXPECT_EQ(node.outputFormat(1).sampleRate, 0);
    EXPECT_EQ(node.outputFormat(1).channelCount, 0u);
    const cv::av::AudioFormat f = node.outputFormat(0);
    cv::av::AudioFormat noRate = f;
    noRate.sampleRate = 0;
    cv::av::AudioFormat noChannels = f;
    noChannels.channelCount = 0;
    for (const auto& [bus, format] : {std::pair{1u, f}, {0u, noRate}, {0u, noChannels}})
        node.installTap(bus, 4096, format, [](const PCMBuffer&) { ADD_FAILURE(); });
    ASSERT_FALSE(engine.start().has_value());
    EXPECT_EQ(cv::sim::deliverTone(256), 0);

    node.installTap(0, 4096, f, [](const PCMBuffer&) {});
    node.removeTap(1);  // not the bus of the tap
    EXPECT_EQ(cv::sim::deliverTone(256), 1);
    EXPECT_EQ(cv::sim::engineCounters().tapsRemoved, 0);
}

// Only the system object's default output device can be listened to.
TEST_F(SimBoundary, ListenersOnlyForTheDefaultOutput) {
    namespace hal = cv::hal;
    auto queue = std::make_shared<cv::dispatch::Queue>("test.listen");
    const hal::ListenerBlock block = [](uint32_t, const hal::PropertyAddress*) {};
    const hal::PropertyAddress output{hal::kPropertyDefaultOutputDevice};
    EXPECT_EQ(hal::addPropertyListenerBlock(hal::kSystemObject + 1, output, queue, block),
              hal::kStatusBadObject);
    EXPECT_EQ(
        hal::addPropertyListenerBlock(hal::kSystemObject, {hal::kPropertyDeviceUID}, queue, block),
        hal::kStatusUnknownProperty);
    EXPECT_EQ(hal::addPropertyListenerBlock(hal::kSystemObject, output, nullptr, block),
              hal::kStatusIllegalOperation);
    EXPECT_EQ(cv::sim::halWorld().listeners(), 0u);
    EXPECT_EQ(hal::addPropertyListenerBlock(hal::kSystemObject, output, queue, block),
              hal::kStatusOK);
    EXPECT_EQ(cv::sim::halWorld().notifyDefaultOutputChanged(), 1u);
    EXPECT_TRUE(cv::sim::halWorld().settle());
}

}  // namespace
