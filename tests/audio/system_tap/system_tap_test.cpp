/*
 * Checks what SystemTap asks of the platform when it starts and stops, and what its IO block does
 * with the audio it is given. The start tests set up the sim world first, since start() reads the
 * tap format, process objects and default output from it, and then compare log lines, descriptions
 * and live objects. Failures are injected one step at a time to see what remains and that stop()
 * clears it. The block tests deliver cycles, settle the queue and read the frames back, with the
 * recording converter for exact values and the real one for the whole path.
 */
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <set>

#include "fixture.h"
#include "tools/signal_measure.h"

namespace cv::test {
namespace {

using StartTest = TapFixture;

// Comparing whole key sets catches a key too many as well as one missing.
std::set<std::string> keysOf(const plist::Dictionary& d) {
    std::set<std::string> keys;
    for (const auto& [key, value] : d) keys.insert(key);
    return keys;
}

// Drops objects and statuses, so that a sequence of calls can be compared with a plain list.
std::vector<HalOp> ops(const std::vector<sim::HalCall>& calls) {
    std::vector<HalOp> result;
    for (const sim::HalCall& c : calls) result.push_back(c.op);
    return result;
}

TEST_F(StartTest, StartMakesTheTapAndDeviceLogsAndListensThenStopRemovesItAll) {
    captureLog();
    ASSERT_EQ(tap->start(), std::nullopt);
    // The rate and channel count come from the tap's format in the sim world, here its state after
    // a reset.
    EXPECT_EQ(capturedLog(), "cvaudio: koneen ääni: prosessitappi 48000 Hz, 2 kanavaa\n");

    const std::vector<hal::TapDescription> taps = hal().tapDescriptions();
    ASSERT_EQ(taps.size(), 1u);
    EXPECT_EQ(taps[0].name, "Corvelle");
    EXPECT_TRUE(taps[0].isPrivate);
    // Unmuted: the processes being tapped are still heard through the output.
    EXPECT_EQ(taps[0].muteBehavior, hal::MuteBehavior::Unmuted);
    EXPECT_EQ(hal().liveTaps(), 1u);
    EXPECT_EQ(hal().liveAggregateDevices(), 1u);
    EXPECT_EQ(hal().runningIOProcs(), 1u);
    EXPECT_EQ(hal().listeners(), 1u);

    tap->stop();
    EXPECT_EQ(hal().liveTaps(), 0u);
    EXPECT_EQ(hal().liveAggregateDevices(), 0u);
    EXPECT_EQ(hal().liveIOProcs(), 0u);
    // The IO proc first, then its device, then the tap.
    const std::vector<sim::HalCall> journal = hal().journal();
    const std::vector<HalOp> all = ops(journal);
    // The four newest calls are those of stop(), as nothing else has been called since.
    const std::vector<HalOp> tail(all.end() - 4, all.end());
    EXPECT_EQ(tail, (std::vector<HalOp>{HalOp::DeviceStop, HalOp::DestroyIOProcID,
                                        HalOp::DestroyAggregateDevice, HalOp::DestroyProcessTap}));
    // Status 0 for all four means each object still existed when its turn to be removed came.
    for (const sim::HalCall& c : std::vector(journal.end() - 4, journal.end()))
        EXPECT_EQ(c.status, 0) << sim::halOpName(c.op);

    // A second stop() finds nothing and calls nothing.
    tap->stop();
    // The journal was copied before the second stop(), so an equal size means it added no call.
    EXPECT_EQ(hal().journal().size(), journal.size());
}

TEST_F(StartTest, StopBeforeStartCallsNothing) {
    // Called twice, as the first call must not leave anything that the second would act on.
    tap->stop();
    tap->stop();
    EXPECT_TRUE(hal().journal().empty());
}

TEST_F(StartTest, StartLineWritesTheIntegerPartOfTheRate) {
    struct Case {
        double rate;
        uint32_t channels;
        const char* line;
    };
    // The fraction is cut off: 48000.5 is written as 48000. The channel word keeps one form even
    // for a single channel.
    const Case cases[] = {
        {44100.0, 2, "cvaudio: koneen ääni: prosessitappi 44100 Hz, 2 kanavaa\n"},
        {48000.5, 2, "cvaudio: koneen ääni: prosessitappi 48000 Hz, 2 kanavaa\n"},
        {96000.0, 1, "cvaudio: koneen ääni: prosessitappi 96000 Hz, 1 kanavaa\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Clears what the previous case left, so it must come before the format is set, not after.
        hal().reset();
        hal().setTapFormat(c.rate, c.channels);
        // Each case has a tap of its own; the one made by the fixture is never started here.
        auto t = std::make_shared<SystemTap>(decimatingFactory(conv));
        captureLog();
        ASSERT_EQ(t->start(), std::nullopt);
        EXPECT_EQ(capturedLog(), c.line);
        t->stop();
    }
}

TEST_F(StartTest, ExclusionListHoldsTheParentFirstThenSelf) {
    struct Case {
        const char* name;
        std::optional<hal::ObjectID> parent, self;
        std::vector<hal::ObjectID> expected;
    };
    // An object ID of 0 counts the same as no entry: neither may put a 0 into the exclusion list.
    const Case cases[] = {
        {"neither known", std::nullopt, std::nullopt, {}},
        {"neither has an object", 0u, 0u, {}},
        {"only the parent", 11u, std::nullopt, {11}},
        {"only self", std::nullopt, 22u, {22}},
        {"both", 11u, 22u, {11, 22}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hal().reset();
        // Set only when the case has a value, which keeps an unregistered process apart from one
        // registered with 0.
        if (c.parent) hal().setProcessObject(getppid(), *c.parent);
        if (c.self) hal().setProcessObject(getpid(), *c.self);
        auto t = std::make_shared<SystemTap>(decimatingFactory(conv));
        ASSERT_EQ(t->start(), std::nullopt);
        ASSERT_EQ(hal().tapDescriptions().size(), 1u);
        // The comparison is ordered, so with both known {22, 11} would fail.
        EXPECT_EQ(hal().tapDescriptions()[0].excludedProcesses, c.expected);
        t->stop();
    }
}

TEST_F(StartTest, AggregateDescriptionHasTheMainDeviceOnlyWithAUID) {
    struct Case {
        const char* name;
        // Kept as a function because it has to run after the reset of its own case; run earlier,
        // its effect would be wiped.
        std::function<void()> output;
        std::optional<std::string> master;
    };
    // Having no device, a null UID and an empty UID all come out alike: a device built on the tap
    // alone.
    const Case cases[] = {
        {"no default output", [] { hal().setDefaultOutput(std::nullopt); }, std::nullopt},
        {"null UID", [] { hal().setDefaultOutputWithNullUID(); }, std::nullopt},
        {"empty UID", [] { hal().setDefaultOutput(""); }, std::nullopt},
        {"UID U", [] { hal().setDefaultOutput("U"); }, "U"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hal().reset();
        c.output();
        auto t = std::make_shared<SystemTap>(decimatingFactory(conv));
        ASSERT_EQ(t->start(), std::nullopt);
        const std::vector<plist::Dictionary> built = hal().aggregateDescriptions();
        ASSERT_EQ(built.size(), 1u);
        const plist::Dictionary& d = built[0];
        // The tap's own UUID as the platform received it, to be matched with the UID in the
        // device's tap list.
        const std::string tapUID = hal().tapDescriptions().at(0).uuid;

        std::set<std::string> keys{"name", "uid", "private", "stacked", "tapautostart", "taps"};
        // The two keys come and go together: a main device is also listed as the only subdevice.
        if (c.master) keys.insert({"master", "subdevices"});
        EXPECT_EQ(keysOf(d), keys);
        EXPECT_EQ(d.at("name"), plist::Value("Corvelle"));
        EXPECT_EQ(d.at("private"), plist::Value(true));
        EXPECT_EQ(d.at("stacked"), plist::Value(false));
        EXPECT_EQ(d.at("tapautostart"), plist::Value(true));
        // Exactly one tap, with drift compensation on, tied to the process tap by its UUID.
        EXPECT_EQ(d.at("taps"),
                  plist::Value(plist::Array{plist::Dictionary{{"drift", true}, {"uid", tapUID}}}));
        if (c.master) {
            EXPECT_EQ(d.at("master"), plist::Value(*c.master));
            EXPECT_EQ(d.at("subdevices"),
                      plist::Value(plist::Array{plist::Dictionary{{"uid", *c.master}}}));
        }
        const std::string* uid = d.at("uid").text();
        // Stops the test if the value is not text, before the pointer is followed.
        ASSERT_NE(uid, nullptr);
        EXPECT_EQ(uid->rfind("fi.corvelle.cvaudio.tap.", 0), 0u) << *uid;
        t->stop();
    }
}

// Each failure: the domain and code, what stays behind, and that stop() removes it.
TEST_F(StartTest, EveryFailingStepGivesItsErrorLeavesItsStateAndStopRemovesIt) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        Error error;
        // What is alive after start() has failed and before stop() is called.
        std::size_t taps, devices, procs;
    };
    // A valid float description with just the format ID changed, so nothing else can be the cause
    // of the error.
    av::StreamDescription notPCM = av::floatStreamDescription(48000, 2);
    notPCM.formatID = 0x61616320;  // 'aac '
    // In the order start() takes its steps, so each failure leaves at least as much as the one
    // before, from nothing to tap, device and proc. A format that is read without error but is not
    // PCM has no platform status to pass on and gives code 0.
    const Case cases[] = {
        {"tap",
         [] { hal().fail(HalOp::CreateProcessTap, -50); },
         {"cvaudio.tap", -50, {}},
         0,
         0,
         0},
        {"tap format read",
         [] { hal().fail(HalOp::TapFormat, hal::kStatusUnknownProperty); },
         {"cvaudio.tapformat", hal::kStatusUnknownProperty, {}},
         1,
         0,
         0},
        {"tap format not PCM",
         [&] { hal().setTapFormat(notPCM); },
         {"cvaudio.tapformat", 0, {}},
         1,
         0,
         0},
        {"aggregate",
         [] { hal().fail(HalOp::CreateAggregateDevice, -50); },
         {"cvaudio.aggregate", -50, {}},
         1,
         0,
         0},
        {"IO proc",
         [] { hal().fail(HalOp::CreateIOProcIDWithBlock, hal::kStatusIllegalOperation); },
         {"cvaudio.ioproc", hal::kStatusIllegalOperation, {}},
         1,
         1,
         0},
        {"start",
         [] { hal().fail(HalOp::DeviceStart, hal::kStatusNotRunning); },
         {"cvaudio.start", hal::kStatusNotRunning, {}},
         1,
         1,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hal().reset();
        c.arrange();
        auto t = std::make_shared<SystemTap>(decimatingFactory(conv));
        captureLog();
        EXPECT_EQ(t->start(), c.error);
        // A failed start reports through its return value alone and writes no log line.
        EXPECT_EQ(capturedLog(), "");
        EXPECT_EQ(hal().liveTaps(), c.taps);
        EXPECT_EQ(hal().liveAggregateDevices(), c.devices);
        EXPECT_EQ(hal().liveIOProcs(), c.procs);
        EXPECT_EQ(hal().runningIOProcs(), 0u);
        // No failure leaves a listener behind, so a later device change cannot wake a tap that
        // never started.
        EXPECT_EQ(hal().listeners(), 0u);

        // An injected failure lasts until cleared; without this the teardown might meet it too.
        hal().clearFailures();
        // Leaves out the calls of the failed start, so that only those of stop() are compared.
        const std::size_t before = hal().journal().size();
        t->stop();
        EXPECT_EQ(hal().liveTaps(), 0u);
        EXPECT_EQ(hal().liveAggregateDevices(), 0u);
        EXPECT_EQ(hal().liveIOProcs(), 0u);
        // Only what exists is removed: no IO proc means no stop and no destroy of one.
        std::vector<HalOp> expected;
        // A proc that was made but never started is still stopped before it is destroyed. In the
        // IO proc case there is none, so the list is just the device and then the tap.
        if (c.procs) expected = {HalOp::DeviceStop, HalOp::DestroyIOProcID};
        if (c.devices) expected.push_back(HalOp::DestroyAggregateDevice);
        if (c.taps) expected.push_back(HalOp::DestroyProcessTap);
        const std::vector<sim::HalCall> journal = hal().journal();
        const std::vector<sim::HalCall> teardown(journal.begin() + static_cast<long>(before),
                                                 journal.end());
        EXPECT_EQ(ops(teardown), expected);
        // Status 0 for each call shows that nothing was removed twice or before it existed.
        for (const sim::HalCall& call : teardown) EXPECT_EQ(call.status, 0) << halOpName(call.op);
    }
}

TEST(ErrorText, NamesTheDomainAndTheCode) {
    // The code is printed as a signed decimal number, even when it is negative.
    EXPECT_EQ((Error{"cvaudio.aggregate", -50, {}}).description(), "cvaudio.aggregate error -50");
}

using IOBlockTest = TapFixture;

TEST_F(IOBlockTest, ACycleIsWrappedInPlaceAndEmittedAsOneSystemFrame) {
    ASSERT_EQ(tap->start(), std::nullopt);
    ASSERT_EQ(hal().deliverCycle(stereoCycle(0.25f), 2), 1u);
    ASSERT_TRUE(hal().settle());

    const std::vector<frames::Frame> written = writtenFrames();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].kind, 'S');
    // 480 frames give 160 samples. Both channels hold 0.25, so their mean is 0.25 with no rounding
    // and can be compared exactly.
    EXPECT_EQ(written[0].samples, std::vector<float>(160, 0.25f));
    // The converter writes these fields on the tap's queue, so they are read under the log's
    // mutex.
    const std::lock_guard lock(conv->mutex);
    ASSERT_EQ(conv->formats.size(), 1u);
    // Taken from the format the converter was made for: the tap's own, still stereo and
    // interleaved.
    EXPECT_EQ(conv->formats[0], (av::AudioFormat{av::CommonFormat::Float32, 48000, 2, true, 0}));
    // The converter read the platform's own memory: no copy was made.
    EXPECT_EQ(conv->lastInput, hal().lastDeliveredData());
    EXPECT_NE(conv->lastInput, nullptr);
}

TEST_F(IOBlockTest, ABufferListThatDoesNotFitTheFormatIsDropped) {
    ASSERT_EQ(tap->start(), std::nullopt);
    // Two blocks for an interleaved format that has one.
    std::vector<sim::CycleBuffer> two{{1, std::vector<float>(480, 0.5f)},
                                      {1, std::vector<float>(480, 0.5f)}};
    ASSERT_EQ(hal().deliverCycle(std::move(two)), 1u);
    ASSERT_TRUE(hal().settle());
    // The cycle is dropped before the converter is reached, not after it.
    EXPECT_EQ(converts(), 0);
    EXPECT_TRUE(writtenFrames().empty());
}

TEST_F(IOBlockTest, BlocksThatFireAfterTheObjectIsGoneDoNothing) {
    ASSERT_EQ(tap->start(), std::nullopt);
    // The object is let go without a stop(), so the device keeps running and this count must stay
    // as it is.
    const std::size_t calls = hal().journal().size();
    // Letting go of the object stops nothing: the platform still calls both blocks.
    tap.reset();
    captureLog();
    // One means the cycle was still handed to the IO proc, so the block really runs with its
    // object gone.
    EXPECT_EQ(hal().deliverCycle(stereoCycle(), 2), 1u);
    EXPECT_EQ(hal().notifyDefaultOutputChanged(), 1u);
    // This also settles the queue, so both blocks have run by the time the checks below are made.
    EXPECT_EQ(capturedLog(), "");
    EXPECT_EQ(converts(), 0);
    EXPECT_TRUE(writtenFrames().empty());
    EXPECT_EQ(hal().journal().size(), calls);
}

// The whole road on the real converter: tap memory, wrapper, To16k, frames.
TEST_F(IOBlockTest, ASineThroughTheRealConverterComesOutAs16kMono) {
    // Made without a factory, which selects the real converter; the fixture's tap stays unstarted.
    auto real = std::make_shared<SystemTap>();
    ASSERT_EQ(real->start(), std::nullopt);
    uint64_t frame = 0;
    for (int cycle = 0; cycle < 100; ++cycle) {
        std::vector<float> samples(480 * 2);
        // The frame count runs on across cycles, so the sine has no break in phase where two
        // buffers meet.
        for (std::size_t i = 0; i < 480; ++i, ++frame) {
            const auto v =
                static_cast<float>(0.1 * std::sin(2 * std::numbers::pi * 1000.0 * frame / 48000));
            samples[2 * i] = samples[2 * i + 1] = v;
        }
        // 100 cycles of 480 frames are 48000 frames, one second, which should give close to 16000
        // samples.
        ASSERT_EQ(hal().deliverCycle(std::move(samples), 2), 1u);
    }
    ASSERT_TRUE(hal().settle());
    real->stop();

    const std::vector<frames::Frame> written = writtenFrames();
    ASSERT_FALSE(written.empty());
    for (const frames::Frame& f : written) EXPECT_EQ(f.kind, 'S');
    // Joined into one signal because the converter need not return an equal number of samples for
    // each cycle.
    const std::vector<float> mono = frames::joined(written, 'S');
    // One second in; the converter may hold back a little of the end.
    EXPECT_GT(mono.size(), 15000u);
    EXPECT_LE(mono.size(), 16000u);
    // Leaves out the first 2000 samples, 125 ms at 16 kHz, so that the converter's start does not
    // disturb the measurement.
    const std::span<const float> settled(mono.begin() + 2000, mono.end());
    // The tone went in at amplitude 0.1 on both channels, so the mono mix has to keep that level,
    // here within 5 percent.
    EXPECT_NEAR(signal::toneAmplitude(settled, 1000, 16000), 0.1, 0.005);
}

// The scripted program's clock: 10 ms of the tone per cycle, on the tap's queue, until stop.
TEST_F(IOBlockTest, TheClockDeliversTheToneUntilTheDeviceStops) {
    ASSERT_EQ(tap->start(), std::nullopt);
    // The tone is chosen before the clock starts, so the first cycle already carries it.
    hal().setTone(440);
    hal().setClock(true);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // The clock runs by itself, so the test polls; the deadline keeps a dead clock from hanging
    // it, and the later assertion reports that.
    while (converts() < 10 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    // The tap is stopped while the clock is still on, so it is the stopped device that ends the
    // flow of audio.
    tap->stop();
    hal().setClock(false);
    ASSERT_TRUE(hal().settle());
    ASSERT_GE(converts(), 10);

    std::vector<float> samples = frames::joined(writtenFrames(), 'S');
    // Every whole cycle gives 160 samples, so a remainder would mean that part of one was lost.
    EXPECT_EQ(samples.size() % 160, 0u);
    // Ten cycles or more give at least 1600 samples, 100 ms, which hold 44 periods of the tone.
    EXPECT_NEAR(signal::dominantFrequency(samples, 16000), 440, 2);
    {
        const std::lock_guard lock(conv->mutex);
        // Measured on the converter's input at 48 kHz, before any frames are dropped, so it is the
        // level the clock delivered.
        EXPECT_NEAR(conv->inputPeak, 0.1, 1e-3);
    }
    // After stop() nothing more arrives.
    const int after = converts();
    // Zero: with the device gone, no IO proc is left to take the cycle.
    EXPECT_EQ(hal().deliverCycle(stereoCycle(), 2), 0u);
    EXPECT_EQ(converts(), after);
}

}  // namespace
}  // namespace cv::test
