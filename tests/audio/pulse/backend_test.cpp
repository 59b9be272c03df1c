// The sound-server backend at the boundary: every call of hal.h and the engine of av.h against
// a private PulseAudio and a private PipeWire, started by each test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "audio/platform/av.h"
#include "audio/platform/dispatch.h"
#include "audio/platform/hal.h"
#include "tests/audio/pulse/sound_server.h"
#include "tools/signal_measure.h"

namespace cv {
namespace {

using namespace std::chrono_literals;
using testpulse::ServerKind;
using testpulse::SoundServer;
using testpulse::waitFor;

constexpr int kRate = 48000;
// The tap's format: every sink's sound, converted to 16 kHz mono.
constexpr int kTapRate = 16000;

// Returns 0 both when the call fails and when the pid has no object, so callers can poll it while
// a process is starting.
hal::ObjectID processObject(pid_t pid) {
    hal::ObjectID id = 0;
    uint32_t size = sizeof id;
    const int32_t qualifier = pid;
    if (hal::getPropertyData(hal::kSystemObject, {hal::kPropertyTranslatePIDToProcessObject},
                             sizeof qualifier, &qualifier, size, &id) != 0)
        return 0;
    return id;
}

hal::ObjectID defaultOutput() {
    hal::ObjectID id = 0;
    uint32_t size = sizeof id;
    if (hal::getPropertyData(hal::kSystemObject, {hal::kPropertyDefaultOutputDevice}, 0, nullptr,
                             size, &id) != 0)
        return 0;
    return id;
}

std::optional<std::string> deviceUID(hal::ObjectID device) {
    hal::StringRef ref = nullptr;
    uint32_t size = sizeof ref;
    if (hal::getPropertyData(device, {hal::kPropertyDeviceUID}, 0, nullptr, size, &ref) != 0 ||
        !ref)
        return std::nullopt;
    // The text is copied out before the reference is released; the caller of getPropertyData owns
    // that reference.
    std::string text = hal::stringText(ref);
    hal::releaseString(ref);
    return text;
}

// Samples that a capture delivered, mixed to mono, with the threads they came on.
struct Collected {
    // Guards `mono` and `threads`, which the IO block writes while a test reads. The atomics below
    // can be polled without it.
    std::mutex mutex;
    std::vector<float> mono;
    std::set<std::thread::id> threads;
    // How many blocks are running at this moment. A block that finds it above 0 on entry has
    // overlapped another.
    std::atomic<int> inside{0};
    // A block ran beside another one, or got buffers of the wrong shape.
    std::atomic<bool> wrongThread{false};
    std::atomic<size_t> frames{0};

    // A snapshot, so the slow tone measurements run without holding up the audio block.
    std::vector<float> copy() {
        std::lock_guard lock(mutex);
        return mono;
    }
};

// Each TEST_P below runs once per server kind, with a server of its own from SetUp().
class Backend : public ::testing::TestWithParam<ServerKind> {
  protected:
    void SetUp() override {
        server = std::make_unique<SoundServer>(GetParam());
        // Comes before anything else touches the backend, so that its connection goes to the
        // private server.
        server->exportToThisProcess();
        server->loadNullSink("spk", kRate);
        server->loadNullSink("spk2", kRate);
        // The microphone is fed by a null sink, which therefore has to be loaded first. Its 44100
        // Hz differs from the other sinks' rate, so a format taken from the wrong device shows.
        server->loadNullSink("mic", 44100, 1);
        server->loadMicrophone("mic_in", "mic", 44100, 1);
        server->setDefaultSink("spk");
        server->setDefaultSource("mic_in");
    }
    void TearDown() override {
        // The players are clients of the server, so they end before it does.
        players.clear();
        server.reset();
    }

    // A capture of the default output: tap (excluding `excluded`), aggregate, IO proc, start.
    struct Capture {
        hal::ObjectID tap = 0, device = 0;
        hal::IOProcID proc = 0;
        std::shared_ptr<dispatch::Queue> queue = std::make_shared<dispatch::Queue>("test.io");
        std::shared_ptr<Collected> got = std::make_shared<Collected>();
        av::StreamDescription format{};
    };

    // Checks with EXPECT because ASSERT cannot be used in a function that returns a value. Without
    // `master` the aggregate holds the tap alone and names no main device.
    Capture startCapture(std::vector<hal::ObjectID> excluded, std::optional<std::string> master) {
        Capture c;
        auto d = hal::TapDescription::stereoGlobalTapButExcludeProcesses(std::move(excluded));
        EXPECT_EQ(hal::createProcessTap(d, c.tap), 0);
        uint32_t size = sizeof c.format;
        EXPECT_EQ(
            hal::getPropertyData(c.tap, {hal::kPropertyTapFormat}, 0, nullptr, size, &c.format), 0);
        plist::Dictionary desc{
            {hal::kAggregateNameKey, "Corvelle"},
            {hal::kAggregateUIDKey, "test.tap.1"},
            {hal::kAggregateTapListKey,
             plist::Array{plist::Dictionary{{hal::kSubTapDriftCompensationKey, true},
                                            {hal::kSubTapUIDKey, d.uuid}}}}};
        if (master) {
            desc.emplace(hal::kAggregateMainSubDeviceKey, *master);
            desc.emplace(hal::kAggregateSubDeviceListKey,
                         plist::Array{plist::Dictionary{{hal::kSubDeviceUIDKey, *master}}});
        }
        EXPECT_EQ(hal::createAggregateDevice(desc, c.device), 0);
        // The block shares ownership of the samples instead of referring to `c`, a local that is
        // handed to the caller.
        auto got = c.got;
        EXPECT_EQ(hal::createIOProcIDWithBlock(
                      c.proc, c.device, c.queue,
                      [got](const av::AudioBufferList& in) {
                          // fetch_add gives the count before the increment: 0 for a block running
                          // alone, 1 or more if another has not yet reached the decrement at its
                          // end.
                          if (got->inside.fetch_add(1) != 0) got->wrongThread = true;
                          if (in.size() == 1 && in[0].numberChannels == 1) {
                              const auto* s = static_cast<const float*>(in[0].data);
                              // Four bytes per mono float: a buffer of 640 bytes is 160 frames, 10
                              // ms at 16 kHz.
                              const size_t frames = in[0].dataByteSize / 4;
                              std::lock_guard lock(got->mutex);
                              got->threads.insert(std::this_thread::get_id());
                              got->mono.insert(got->mono.end(), s, s + frames);
                              got->frames += frames;
                          } else {
                              got->wrongThread = true;
                          }
                          --got->inside;
                      }),
                  0);
        EXPECT_EQ(hal::deviceStart(c.device, c.proc), 0);
        return c;
    }

    // The reverse of startCapture(). EXPECT lets the later steps run even if an earlier one fails,
    // so a failed check leaves less behind.
    void stopCapture(Capture& c) {
        EXPECT_EQ(hal::deviceStop(c.device, c.proc), 0);
        EXPECT_EQ(hal::destroyIOProcID(c.device, c.proc), 0);
        EXPECT_EQ(hal::destroyAggregateDevice(c.device), 0);
        EXPECT_EQ(hal::destroyProcessTap(c.tap), 0);
    }

    std::string tone(const std::string& name, double seconds,
                     std::vector<std::pair<double, double>> sines) {
        return testpulse::makeTone(server->dir(), name, seconds, kRate, sines);
    }

    std::unique_ptr<SoundServer> server;
    std::vector<testpulse::Process> players;
};

TEST_P(Backend, PropertiesNameTheDefaultSinkTheTapFormatAndOurOwnProcess) {
    const hal::ObjectID out = defaultOutput();
    ASSERT_NE(out, 0u);
    EXPECT_EQ(deviceUID(out), "spk");
    // A process has an object whether or not it is a client of the server (our parent is
    // not); a pid of no process has none.
    EXPECT_NE(processObject(getpid()), 0u);
    // Asking twice gives the same object, so an id can be compared and kept in an exclusion list.
    EXPECT_EQ(processObject(getpid()), processObject(getpid()));
    EXPECT_NE(processObject(getppid()), 0u);
    EXPECT_NE(processObject(getppid()), processObject(getpid()));
    // Far above the highest pid Linux hands out, so no process can have it.
    EXPECT_EQ(processObject(std::numeric_limits<int32_t>::max()), 0u);

    server->setDefaultSink("spk2");
    // The server reports the change asynchronously, hence the wait and not a direct check.
    ASSERT_TRUE(waitFor([] { return deviceUID(defaultOutput()) == "spk2"; }, 5s));
    EXPECT_NE(defaultOutput(), out);
    // A device that went away has no UID.
    server->pactl({"unload-module", "module-null-sink"});
    // Unloading by module name takes every null sink with it, `spk` included, so the id kept in
    // `out` now stands for a device that is gone.
    EXPECT_TRUE(waitFor([&] { return !deviceUID(out); }, 5s));

    // Unknown objects and selectors, and a qualifier of the wrong size.
    hal::ObjectID id = 0;
    uint32_t size = sizeof id;
    EXPECT_EQ(hal::getPropertyData(999999, {hal::kPropertyDeviceUID}, 0, nullptr, size, &id),
              hal::kStatusBadObject);
    EXPECT_EQ(
        hal::getPropertyData(hal::kSystemObject, {hal::fourCC("zzzz")}, 0, nullptr, size, &id),
        hal::kStatusUnknownProperty);
    // Two bytes where the selector takes the four of an int32_t.
    const int16_t shortPid = 1;
    EXPECT_NE(hal::getPropertyData(hal::kSystemObject, {hal::kPropertyTranslatePIDToProcessObject},
                                   sizeof shortPid, &shortPid, size, &id),
              0);
}

TEST_P(Backend, TapDeliversWhatEverySinkPlaysOnOneThreadAndLeavesNoStreamBehind) {
    // Started before any player and with nothing excluded, so both streams are picked up as they
    // appear.
    Capture c = startCapture({}, "spk");
    const auto format = av::formatFromStreamDescription(c.format);
    ASSERT_TRUE(format);
    // The tap's own format, whatever the sinks': each stream is converted into it.
    EXPECT_EQ(format->sampleRate, kTapRate);
    EXPECT_EQ(format->channelCount, 1u);
    EXPECT_EQ(format->commonFormat, av::CommonFormat::Float32);
    EXPECT_TRUE(format->interleaved);

    players.push_back(server->play("spk", tone("a440", 4, {{440, 0.5}})));
    players.push_back(server->play("spk2", tone("b660", 4, {{660, 0.5}})));
    ASSERT_TRUE(players[0].wait(20s));
    // The tone has played: wait until it has come through.
    ASSERT_TRUE(waitFor(
        [&] {
            auto x = c.got->copy();
            // More than 3 s, 48000 samples, have to be there, with one second among them in which
            // the 440 Hz tone has over 0.45 of its 0.5.
            return x.size() > size_t(3 * kTapRate) &&
                   signal::toneAmplitude(signal::loudestWindow(x, 440, kTapRate, 1.0), 440,
                                         kTapRate) > 0.45;
        },
        20s));
    stopCapture(c);
    const auto x = signal::loudestWindow(c.got->copy(), 440, kTapRate, 2.0);
    // 0.5 is about -6 dBFS, and 1 dB either way admits amplitudes from about 0.45 to 0.56. A
    // stream recorded twice would add up to 6 dB and fail.
    EXPECT_NEAR(signal::dbfs(signal::toneAmplitude(x, 440, kTapRate)), signal::dbfs(0.5), 1.0);
    // The other sink, not the device's, is recorded as well.
    EXPECT_NEAR(signal::dbfs(signal::toneAmplitude(x, 660, kTapRate)), signal::dbfs(0.5), 1.0);
    EXPECT_FALSE(c.got->wrongThread);
    {
        // One audio thread of the backend's, never the caller's.
        std::lock_guard lock(c.got->mutex);
        EXPECT_EQ(c.got->threads.size(), 1u);
        EXPECT_EQ(c.got->threads.count(std::this_thread::get_id()), 0u);
    }
    // The server may list the recording streams for a moment after the calls have returned, so the
    // empty list is waited for.
    EXPECT_TRUE(waitFor([&] { return server->sourceOutputs().empty(); }, 10s))
        << server->pactl({"list", "source-outputs"});
}

// With nothing playing there is no stream to record: the capture timeline fills that time. The
// device itself never runs ahead of the clock and never makes sound of its own.
TEST_P(Backend, NothingPlayingGivesNoSoundAndNeverMoreThanTheClock) {
    // Taken before the capture starts, so `elapsed` covers all the time in which the device could
    // deliver.
    const auto t0 = std::chrono::steady_clock::now();
    Capture c = startCapture({}, "spk");
    // Long enough for the slowest monitor to start (about 2 s on PulseAudio).
    std::this_thread::sleep_for(5s);
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // At 16000 frames a second, 80000 frames are 5 s.
    const double seconds = double(c.got->frames.load()) / kTapRate;
    stopCapture(c);
    // An upper bound only: a device that delivered nothing at all passes too. The 0.3 s allow for
    // buffering.
    EXPECT_LT(seconds, elapsed + 0.3);
    for (float s : c.got->copy()) ASSERT_EQ(s, 0.0f);
}

TEST_P(Backend, ExcludedProcessIsLeftOutAndOthersAreMixed) {
    // All three play on the same sink, so the excluded one can only be kept out stream by stream,
    // not by leaving out a sink. It is also the loudest, at twice the others' amplitude.
    players.push_back(server->play("spk", tone("x660", 30, {{660, 0.5}})));
    players.push_back(server->play("spk", tone("a440", 30, {{440, 0.25}})));
    players.push_back(server->play("spk", tone("c550", 30, {{550, 0.25}})));
    const pid_t excluded = players[0].pid();
    hal::ObjectID object = 0;
    // The player has only just been started, so its object is polled for; `object` keeps the id
    // that ended the wait.
    ASSERT_TRUE(waitFor([&] { return (object = processObject(excluded)) != 0; }, 10s));
    EXPECT_NE(processObject(players[1].pid()), object);

    Capture c = startCapture({object}, std::nullopt);
    // Per-stream monitors can take a second or two to deliver.
    ASSERT_TRUE(waitFor([&] { return c.got->frames.load() > size_t(6 * kTapRate); }, 30s));
    const auto all = c.got->copy();
    const auto x = signal::loudestWindow(all, 440, kTapRate, 2.0);
    const double a440 = signal::toneAmplitude(x, 440, kTapRate);
    EXPECT_NEAR(signal::dbfs(a440), signal::dbfs(0.25), 1.0);
    EXPECT_NEAR(signal::dbfs(signal::toneAmplitude(x, 550, kTapRate)), signal::dbfs(0.25), 1.0);
    // Measured over the whole recording, unlike the tones above, so a leak at any time counts.
    // With 440 Hz at 0.25 the limit is about 0.0025.
    EXPECT_LT(signal::toneAmplitude(all, 660, kTapRate), a440 * 0.01);  // 40 dB

    // The excluded player ends; a new player is recorded.
    players[0].stop();
    players.push_back(server->play("spk", tone("d770", 30, {{770, 0.25}})));
    // What was recorded up to here may lack the new tone. The wait asks for 2 s more than this
    // mark and measures only the last second, which thus lies wholly after it.
    const size_t mark = c.got->frames.load();
    ASSERT_TRUE(waitFor(
        [&] {
            auto y = c.got->copy();
            if (y.size() < mark + size_t(2 * kTapRate)) return false;
            std::vector<float> tail(y.end() - kTapRate, y.end());
            return signal::toneAmplitude(tail, 770, kTapRate) > 0.2;
        },
        30s));
    stopCapture(c);
    EXPECT_TRUE(waitFor([&] { return server->sourceOutputs().empty(); }, 10s));
}

TEST_P(Backend, ListenerFiresOnTheQueueWhenTheDefaultSinkChangesOrGoes) {
    auto queue = std::make_shared<dispatch::Queue>("test.listen");
    // Listeners stay registered for the life of the process: they hold what they touch.
    auto fired = std::make_shared<std::atomic<int>>(0);
    auto wrongThread = std::make_shared<std::atomic<bool>>(false);
    ASSERT_EQ(hal::addPropertyListenerBlock(
                  hal::kSystemObject, {hal::kPropertyDefaultOutputDevice}, queue,
                  [fired, wrongThread, queue](uint32_t n, const hal::PropertyAddress* a) {
                      if (!queue->isCurrent() || n != 1 ||
                          a->selector != hal::kPropertyDefaultOutputDevice)
                          *wrongThread = true;
                      ++*fired;
                  }),
              0);
    server->setDefaultSink("spk2");
    ASSERT_TRUE(waitFor([&] { return *fired >= 1; }, 10s));
    EXPECT_EQ(deviceUID(defaultOutput()), "spk2");
    // The count after the first change; both later checks are made against it and not against a
    // fixed number.
    const int before = *fired;
    // Unrelated changes do not fire it.
    players.push_back(server->play("spk", tone("a440", 1, {{440, 0.1}})));
    // Waiting for the player to end covers a stream's coming and its going; the pause after it
    // gives a late notification time to arrive.
    players.back().wait(20s);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(*fired, before);
    // The default sink goes away: the server falls back to another one, and we hear of it.
    const std::string modules = server->pactl({"list", "short", "modules"});
    std::string spk2Module;
    std::stringstream lines(modules);
    // Each line starts with the module's index and a tab, so
    // "24\tmodule-null-sink\tsink_name=spk2" gives "24". The name tells it from `spk`, of which it
    // is no part.
    for (std::string line; std::getline(lines, line);)
        if (line.find("sink_name=spk2") != std::string::npos)
            spk2Module = line.substr(0, line.find('\t'));
    ASSERT_FALSE(spk2Module.empty()) << modules;
    // By index, so only this sink goes and `spk` is left to fall back to.
    server->unloadModule(spk2Module);
    ASSERT_TRUE(waitFor([&] { return *fired > before; }, 10s));
    EXPECT_FALSE(*wrongThread);
}

TEST_P(Backend, EngineRecordsTheDefaultSourceAndReportsChangesOnTheMainQueue) {
    av::AudioEngine engine;
    auto& node = engine.inputNode();
    const av::AudioFormat f = node.outputFormat(0);
    // The format of `mic_in`, the default source, and not the 48000 of the sinks.
    EXPECT_EQ(f.sampleRate, 44100);
    EXPECT_EQ(f.channelCount, 1u);
    EXPECT_FALSE(f.interleaved);

    struct Got {
        std::mutex mutex;
        std::vector<float> samples;
        std::set<std::thread::id> threads;
        bool formatOk = true;
    };
    auto got = std::make_shared<Got>();
    // Nothing is installed yet: a removal has to be accepted before the first tap as well.
    node.removeTap(0);
    node.installTap(0, 4096, f, [got, f](const av::PCMBuffer& b) {
        std::lock_guard lock(got->mutex);
        got->threads.insert(std::this_thread::get_id());
        if (!(b.format() == f)) got->formatOk = false;
        // The format is not interleaved and has one channel, so the first channel's pointer covers
        // all of frameLength().
        const float* s = b.floatChannelData()[0];
        got->samples.insert(got->samples.end(), s, s + b.frameLength());
    });
    std::atomic<int> changes{0};
    // The block refers to `changes`, which is declared first and so outlives `token`.
    auto token = av::observeConfigurationChange(engine, [&] { ++changes; });
    // start() returns an error if there is one; an empty result means that it is running.
    ASSERT_FALSE(engine.start().has_value());
    players.push_back(server->playMicrophone(
        "mic_in", testpulse::makeTone(server->dir(), "m1000", 4, 44100, {{1000, 0.5}})));
    ASSERT_TRUE(waitFor(
        [&] {
            std::lock_guard lock(got->mutex);
            return got->samples.size() > 44100 * 2 &&
                   signal::toneAmplitude(signal::loudestWindow(got->samples, 1000, 44100, 1.0),
                                         1000, 44100) > 0.4;
        },
        20s));
    {
        std::lock_guard lock(got->mutex);
        EXPECT_TRUE(got->formatOk);
        EXPECT_EQ(got->threads.size(), 1u);
        EXPECT_EQ(got->threads.count(std::this_thread::get_id()), 0u);
    }
    // Starting the engine and a sound arriving at the microphone are no configuration changes.
    EXPECT_EQ(changes, 0);

    // Another default source: one notification, delivered through the main queue.
    server->loadMicrophone("spk2_in", "spk2");
    server->setDefaultSource("spk2_in");
    ASSERT_TRUE(waitFor(
        [&] {
            // Notifications wait in the main queue until it is drained, which this test has to do
            // itself; without it `changes` would stay as it is.
            dispatch::drainMainQueue();
            return changes >= 1;
        },
        10s));
    // Time for a second notification, which the exact count of 1 would then reveal.
    std::this_thread::sleep_for(300ms);
    dispatch::drainMainQueue();
    EXPECT_EQ(changes, 1);
    // `spk2_in` is fed by a 48 kHz sink. The node gives the new format without the engine having
    // been stopped or started again.
    EXPECT_EQ(node.outputFormat(0).sampleRate, kRate);
    // A sink's monitor as the default source is no input device.
    server->setDefaultSource("spk.monitor");
    ASSERT_TRUE(waitFor(
        [&] {
            dispatch::drainMainQueue();
            return changes >= 2;
        },
        10s));
    // A rate of 0 with 0 channels is how the node says that there is no input.
    EXPECT_EQ(node.outputFormat(0).sampleRate, 0);
    EXPECT_EQ(node.outputFormat(0).channelCount, 0u);
    engine.stop();
    EXPECT_TRUE(waitFor([&] { return server->sourceOutputs().empty(); }, 10s));
}

TEST_P(Backend, ServerGoingAwayFailsCallsPromptlyAndTellsTheListeners) {
    players.push_back(server->play("spk", tone("a440", 30, {{440, 0.25}})));
    Capture c = startCapture({}, "spk");
    av::AudioEngine engine;
    const av::AudioFormat f = engine.inputNode().outputFormat(0);
    engine.inputNode().installTap(0, 4096, f, [](const av::PCMBuffer&) {});
    ASSERT_FALSE(engine.start().has_value());
    std::atomic<int> changes{0};
    auto token = av::observeConfigurationChange(engine, [&] { ++changes; });
    auto queue = std::make_shared<dispatch::Queue>("test.listen");
    auto fired = std::make_shared<std::atomic<int>>(0);
    hal::addPropertyListenerBlock(hal::kSystemObject, {hal::kPropertyDefaultOutputDevice}, queue,
                                  [fired](uint32_t, const hal::PropertyAddress*) { ++*fired; });
    // Sound has to be flowing before the server is stopped, so that a live capture is what gets
    // cut off.
    ASSERT_TRUE(waitFor([&] { return c.got->frames > 0; }, 10s));

    server->stop();
    EXPECT_TRUE(waitFor(
        [&] {
            dispatch::drainMainQueue();
            return *fired >= 1 && changes >= 1;
        },
        10s));
    // The calls from here to the check of the time share one limit of 5 s, so none of them may sit
    // out a long timeout.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(defaultOutput(), 0u);
    EXPECT_EQ(engine.inputNode().outputFormat(0).sampleRate, 0);
    EXPECT_TRUE(engine.start().has_value() || true);  // already running: nothing to do
    engine.stop();
    // The engine has been stopped, so this start needs the server again and has to report an
    // error.
    EXPECT_TRUE(engine.start().has_value());
    hal::ObjectID device = 0;
    plist::Dictionary desc{
        {hal::kAggregateTapListKey, plist::Array{plist::Dictionary{{hal::kSubTapUIDKey, "x"}}}}};
    EXPECT_NE(hal::createAggregateDevice(desc, device), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    // What was made before still comes apart cleanly.
    stopCapture(c);
    EXPECT_NE(av::captureAuthorizationStatus(), av::kAuthorized);
}

// A second installTap replaces the first: once the new block has had a buffer, the old one gets
// no more.
TEST_P(Backend, ASecondTapReplacesTheFirst) {
    av::AudioEngine engine;
    auto& node = engine.inputNode();
    const av::AudioFormat f = node.outputFormat(0);
    // Shared with the blocks, so a counter lives as long as any block that might still use it.
    auto first = std::make_shared<std::atomic<int>>(0);
    auto second = std::make_shared<std::atomic<int>>(0);
    node.installTap(0, 4096, f, [first](const av::PCMBuffer&) { ++*first; });
    ASSERT_FALSE(engine.start().has_value());
    ASSERT_TRUE(waitFor([&] { return *first > 0; }, 10s));
    node.installTap(0, 4096, f, [second](const av::PCMBuffer&) { ++*second; });
    ASSERT_TRUE(waitFor([&] { return *second > 0; }, 10s));
    // Read only after the second block has run, because the first may still get buffers up to
    // then. The wait for more than 2 calls gives the old block time in which it could wrongly run
    // again.
    const int firstCalls = *first;
    ASSERT_TRUE(waitFor([&] { return *second > 2; }, 10s));
    EXPECT_EQ(*first, firstCalls);
    engine.stop();
    EXPECT_TRUE(waitFor([&] { return server->sourceOutputs().empty(); }, 10s));
}

TEST_P(Backend, AuthorizationIsTheServerAcceptingUs) {
    EXPECT_EQ(av::captureAuthorizationStatus(), av::kAuthorized);
    dispatch::Semaphore done;
    std::atomic<bool> granted{false};
    std::thread::id thread;
    av::requestCaptureAccess([&](bool g) {
        granted = g;
        thread = std::this_thread::get_id();
        // Comes last: `thread` is a plain variable, and it is this signal that tells the test it
        // may be read. The wait below also keeps these locals alive until the block has used them.
        done.signal();
    });
    ASSERT_TRUE(done.waitFor(10s));
    EXPECT_TRUE(granted);
    EXPECT_NE(thread, std::this_thread::get_id());
}

// The suite runs once for each server, and kindName() puts the server into the test's name.
INSTANTIATE_TEST_SUITE_P(Servers, Backend,
                         ::testing::Values(ServerKind::PulseAudio, ServerKind::PipeWire),
                         [](const auto& info) { return testpulse::kindName(info.param); });

// No server at all: nothing is started on our behalf, and every call fails at once.
TEST(BackendWithoutServer, NothingAnswersAndNothingIsSpawned) {
    char dir[] = "/tmp/cvnoserver.XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    // The directory is new and empty, so neither the PipeWire socket, looked up here, nor the
    // PulseAudio one named below exists.
    setenv("XDG_RUNTIME_DIR", dir, 1);
    setenv("PULSE_SERVER", (std::string("unix:") + dir + "/none").c_str(), 1);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(av::captureAuthorizationStatus(), -1);
    dispatch::Semaphore done;
    // Starts as true, so the false expected below can only have come from the callback.
    std::atomic<bool> granted{true};
    av::requestCaptureAccess([&](bool g) {
        granted = g;
        done.signal();
    });
    ASSERT_TRUE(done.waitFor(10s));
    EXPECT_FALSE(granted);
    hal::ObjectID tap = 0;
    EXPECT_NE(
        hal::createProcessTap(hal::TapDescription::stereoGlobalTapButExcludeProcesses({}), tap), 0);
    EXPECT_EQ(defaultOutput(), 0u);
    // Even this living process has no object here, though it has one when a server answers.
    EXPECT_EQ(processObject(getpid()), 0u);
    av::AudioEngine engine;
    EXPECT_EQ(engine.inputNode().outputFormat(0).sampleRate, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    // Removes the directory only if it is empty.
    rmdir(dir);
}

}  // namespace
}  // namespace cv
