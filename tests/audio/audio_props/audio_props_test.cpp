/*
 * Checks the audio property helpers against a simulated audio layer. Each test arranges the
 * simulated world, calls a helper and compares its result; the UID test also counts calls and
 * string releases. The world is shared static state, so the fixture resets it before each test,
 * and the table-driven tests reset it again for each case.
 */
#include "audio/audio_props.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "audio/platform/sim/hal.h"

namespace cv {
namespace {

using sim::HalOp;

class AudioProps : public ::testing::Test {
  protected:
    void SetUp() override { hal().reset(); }
    static sim::HalWorld& hal() { return sim::halWorld(); }
};

TEST_F(AudioProps, ProcessObjectFoldsEveryFailureIntoNone) {
    struct Case {
        const char* name;
        std::optional<hal::ObjectID> known;  // what the audio layer says for the pid
        hal::Status status;
        std::optional<hal::ObjectID> expected;
    };
    const Case cases[] = {
        {"unknown process", std::nullopt, 0, std::nullopt},
        {"known, object 0", 0u, 0, std::nullopt},
        {"known, object 77", 77u, 0, 77u},
        {"read fails", 77u, hal::kStatusBadObject, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, a process or failure set up by an earlier case would still be in place for
        // the next one.
        hal().reset();
        if (c.known) hal().setProcessObject(4242, *c.known);
        // The failing case also has object 77 set, so it shows that a bad status wins over a
        // usable value.
        if (c.status != 0) hal().fail(HalOp::ProcessObject, c.status);
        EXPECT_EQ(processObject(4242), c.expected);
    }
}

// No default output, or any read failing, is no UID; the UID string is released once.
TEST_F(AudioProps, DefaultOutputUIDIsNoneOnAnyFailureAndReleasesItsString) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::optional<std::string> expected;
        // 0 when the lookup must end at the device step, 1 when it gets as far as the UID, even if
        // that read fails or gives null.
        int uidReads;
    };
    const Case cases[] = {
        {"no default output", [] { hal().setDefaultOutput(std::nullopt); }, std::nullopt, 0},
        {"device read fails", [] { hal().fail(HalOp::DefaultOutputDevice, -1); }, std::nullopt, 0},
        {"UID read fails", [] { hal().fail(HalOp::DeviceUID, hal::kStatusUnknownProperty); },
         std::nullopt, 1},
        {"null UID", [] { hal().setDefaultOutputWithNullUID(); }, std::nullopt, 1},
        {"empty UID", [] { hal().setDefaultOutput(""); }, std::string(), 1},
        {"UID", [] { hal().setDefaultOutput("BuiltInSpeakerDevice"); }, "BuiltInSpeakerDevice", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hal().reset();
        c.arrange();
        EXPECT_EQ(defaultOutputUID(), c.expected);
        EXPECT_EQ(hal().calls(HalOp::DefaultOutputDevice), 1);
        EXPECT_EQ(hal().calls(HalOp::DeviceUID), c.uidReads);
        // Every string handed over is released once, and nothing else is released.
        EXPECT_EQ(hal().stringsReleased(), hal().stringsHandedOut());
        // An empty UID is still a value: expected then holds an empty string, so one string must
        // have been handed out. Failed and null reads hand out none.
        EXPECT_EQ(hal().stringsHandedOut(), c.expected ? 1 : 0);
        EXPECT_EQ(hal().badReleases(), 0);
    }
}

TEST_F(AudioProps, GetPropReadsTheValueAndGivesBackTheStatus) {
    hal::TapDescription description = hal::TapDescription::stereoGlobalTapButExcludeProcesses({});
    hal::ObjectID tap = 0;
    ASSERT_EQ(hal::createProcessTap(description, tap), 0);
    hal().setTapFormat(44100, 2);

    // Starts zeroed, so the 44100 and 2 checked below have to come from the read.
    av::StreamDescription stream{};
    EXPECT_EQ(getProp(tap, hal::kPropertyTapFormat, stream), 0);
    EXPECT_EQ(stream.sampleRate, 44100);
    EXPECT_EQ(stream.channelsPerFrame, 2u);

    // The status comes back unchanged.
    hal().fail(HalOp::TapFormat, hal::kStatusUnspecified);
    EXPECT_EQ(getProp(tap, hal::kPropertyTapFormat, stream), hal::kStatusUnspecified);
}

}  // namespace
}  // namespace cv
