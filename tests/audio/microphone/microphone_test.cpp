// Microphone over the simulated engine and authorization: the log lines of every path, the
// frames, and how it treats the engine (taps, starts, stops, observers).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/frame_stream.h"
#include "audio/microphone.h"
#include "audio/platform/dispatch.h"
#include "audio/platform/sim/authorization.h"
#include "audio/platform/sim/engine.h"
#include "audio/to16k.h"
#include "tests/support/mem_file.h"
#include "tools/frame_reader.h"
#include "tools/signal_measure.h"

namespace {

using namespace std::chrono_literals;

using cv::test::MemFile;

// One test's world: frames go to one memory file and standard error to another, and the sim starts
// from its defaults. Whatever reached standard error that is not a log line (a sanitizer's
// report, say) is passed on at the end.
class World {
  public:
    World() {
        cv::dispatch::drainMainQueue();
        cv::sim::resetEngineWorld();
        cv::sim::authorization() = cv::sim::AuthorizationWorld{};
        savedOut_ = cv::out.fd;
        cv::out.fd = frames_.fd();
        savedErr_ = ::dup(STDERR_FILENO);
        ::dup2(err_.fd(), STDERR_FILENO);
    }

    ~World() {
        cv::dispatch::drainMainQueue();
        cv::sim::settle();
        cv::out.fd = savedOut_;
        ::dup2(savedErr_, STDERR_FILENO);
        ::close(savedErr_);
        for (const std::string& line : rawLines()) {
            if (line.rfind("cvaudio: ", 0) != 0) std::fprintf(stderr, "%s\n", line.c_str());
        }
    }

    std::vector<std::string> rawLines() const {
        std::vector<std::string> lines;
        const std::string text = err_.bytes();
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = text.find('\n', at);
            lines.push_back(text.substr(at, end - at));
            if (end == std::string::npos) break;
            at = end + 1;
        }
        return lines;
    }

    // The messages of the log lines so far, "cvaudio: " taken off.
    std::vector<std::string> logLines() const {
        std::vector<std::string> messages;
        for (const std::string& line : rawLines()) {
            if (line.rfind("cvaudio: ", 0) == 0) messages.push_back(line.substr(9));
        }
        return messages;
    }

    bool logged(const std::string& message) const {
        for (const std::string& m : logLines()) {
            if (m == message) return true;
        }
        return false;
    }

    cv::frames::ParseResult frames() const { return cv::frames::parse(frames_.bytes()); }
    std::size_t frameBytes() const { return frames_.bytes().size(); }

    // Serves the main queue, as the main thread does in the program, until done() holds.
    // done() is told whether any work ran in this round.
    static bool pumpUntil(const std::function<bool(bool ran)>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        for (;;) {
            if (done(cv::dispatch::drainMainQueue() > 0)) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
    }
    static bool pumpUntil(const std::function<bool()>& done) {
        return pumpUntil([&](bool) { return done(); });
    }

    // start(), then wait until the permission answer was acted on: refused, or the run done.
    std::shared_ptr<cv::Microphone> startAndAnswer() {
        auto mic = std::make_shared<cv::Microphone>();
        mic->start();
        EXPECT_TRUE(pumpUntil([&](bool ran) { return ran || logged("mikrofoni: ei lupaa"); }));
        return mic;
    }

    // Four tap buffers of a 1 kHz sine, if the engine takes them; waits until they went through.
    static void captureSome() {
        cv::sim::deliverTone(4096, 1000, 4);
        ASSERT_TRUE(cv::sim::settle());
    }

  private:
    MemFile frames_;
    MemFile err_;
    int savedOut_ = -1;
    int savedErr_ = -1;
};

struct Change {
    double rate;
    uint32_t channels;
};

struct MicCase {
    const char* name = "";
    int status = 3;       // authorization before the request
    bool granted = true;  // the answer
    double rate = 48000;  // the input device at the first run
    uint32_t channels = 1;
    int failedStarts = 0;              // the first n engine starts fail
    std::vector<Change> changes = {};  // configuration changes after the answer, one by one
    std::vector<std::string> lines = {};
    bool mFrames = true;
    int observers = 1;
    int starts = 1;
};

const std::string kStartError =
    "mikrofoni: ei käynnisty " + cv::sim::defaultStartError().description();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

const MicCase kCases[] = {
    {.name = "granted", .lines = {"mikrofoni: lupa annettu", "mikrofoni: 48000 Hz"}},
    {.name = "undecided then granted",
     .status = 0,
     .lines = {"mikrofoni: lupa kysymättä", "mikrofoni: 48000 Hz"}},
    {.name = "undecided then refused",
     .status = 0,
     .granted = false,
     .lines = {"mikrofoni: lupa kysymättä", "mikrofoni: ei lupaa"},
     .mFrames = false,
     .observers = 0,
     .starts = 0},
    {.name = "denied earlier, even after a device change",
     .status = 2,
     .granted = false,
     .changes = {{44100, 2}},
     .lines = {"mikrofoni: lupa evätty", "mikrofoni: ei lupaa"},
     .mFrames = false,
     .observers = 0,
     .starts = 0},
    {.name = "restricted",
     .status = 1,
     .granted = false,
     .lines = {"mikrofoni: lupa rajoitettu", "mikrofoni: ei lupaa"},
     .mFrames = false,
     .observers = 0,
     .starts = 0},
    {.name = "unrecognised status, then granted",
     .status = 42,
     .lines = {"mikrofoni: lupa tuntematon", "mikrofoni: 48000 Hz"}},
    {.name = "no device at the first run, then one comes",
     .rate = 0,
     .changes = {{48000, 1}},
     .lines = {"mikrofoni: lupa annettu", "mikrofoni: ei syöttölaitetta",
               "mikrofoni: laite vaihtui", "mikrofoni: 48000 Hz"}},
    {.name = "no channels at the first run",
     .channels = 0,
     .lines = {"mikrofoni: lupa annettu", "mikrofoni: ei syöttölaitetta"},
     .mFrames = false,
     .starts = 0},
    {.name = "NaN rate at the first run",
     .rate = kNaN,
     .lines = {"mikrofoni: lupa annettu", "mikrofoni: ei syöttölaitetta"},
     .mFrames = false,
     .starts = 0},
    {.name = "negative rate at the first run",
     .rate = -48000,
     .lines = {"mikrofoni: lupa annettu", "mikrofoni: ei syöttölaitetta"},
     .mFrames = false,
     .starts = 0},
    {.name = "start failure, then a change that retries",
     .failedStarts = 1,
     .changes = {{48000, 1}},
     .lines = {"mikrofoni: lupa annettu", kStartError, "mikrofoni: laite vaihtui",
               "mikrofoni: 48000 Hz"},
     .starts = 2},
    {.name = "start failure at every run",
     .failedStarts = -1,
     .changes = {{48000, 1}},
     .lines = {"mikrofoni: lupa annettu", kStartError, "mikrofoni: laite vaihtui", kStartError},
     .mFrames = false,
     .starts = 2},
    {.name = "48 kHz to 44.1 kHz",
     .changes = {{44100, 2}},
     .lines = {"mikrofoni: lupa annettu", "mikrofoni: 48000 Hz", "mikrofoni: laite vaihtui",
               "mikrofoni: 44100 Hz"},
     .starts = 2},
    {.name = "many changes",
     .changes = {{48000, 1}, {44100, 1}, {96000, 2}, {48000, 1}, {16000, 1}},
     .lines = {"mikrofoni: lupa annettu", "mikrofoni: 48000 Hz", "mikrofoni: laite vaihtui",
               "mikrofoni: 48000 Hz", "mikrofoni: laite vaihtui", "mikrofoni: 44100 Hz",
               "mikrofoni: laite vaihtui", "mikrofoni: 96000 Hz", "mikrofoni: laite vaihtui",
               "mikrofoni: 48000 Hz", "mikrofoni: laite vaihtui", "mikrofoni: 16000 Hz"},
     .starts = 6},
    {.name = "device gone after a change, then back",
     .changes = {{0, 1}, {44100, 1}},
     .lines = {"mikrofoni: lupa annettu", "mikrofoni: 48000 Hz", "mikrofoni: laite vaihtui",
               "mikrofoni: ei syöttölaitetta", "mikrofoni: laite vaihtui", "mikrofoni: 44100 Hz"},
     .starts = 2},
    {.name = "fractional rate",
     .rate = 44100.5,
     .lines = {"mikrofoni: lupa annettu", "mikrofoni: 44100 Hz"}},
};

TEST(Microphone, LogSequences) {
    for (const MicCase& c : kCases) {
        SCOPED_TRACE(c.name);
        World w;
        cv::sim::AuthorizationWorld& auth = cv::sim::authorization();
        auth.status = c.status;
        auth.answer = c.granted;
        auth.statusAfterAnswer = c.granted ? 3 : 2;
        cv::sim::setInputFormat(c.rate, c.channels);
        if (c.failedStarts != 0) cv::sim::failStarts(cv::sim::defaultStartError(), c.failedStarts);

        auto mic = w.startAndAnswer();
        EXPECT_EQ(auth.requests, 1);  // asked whatever the status
        w.captureSome();
        for (const Change& change : c.changes) {
            cv::sim::changeConfiguration(change.rate, change.channels);
            cv::dispatch::drainMainQueue();
            w.captureSome();
        }

        EXPECT_EQ(w.logLines(), c.lines);
        const auto parsed = w.frames();
        EXPECT_EQ(parsed.truncatedBytes, 0u);
        std::size_t mCount = 0;
        for (const auto& f : parsed.frames) {
            EXPECT_EQ(f.kind, 'M');
            mCount += f.kind == 'M';
        }
        EXPECT_EQ(mCount > 0, c.mFrames);

        const auto counters = cv::sim::engineCounters();
        EXPECT_EQ(counters.observers, c.observers);
        EXPECT_EQ(counters.starts, c.starts);
        // Every change stops the engine once before its run; nothing else stops it.
        EXPECT_EQ(counters.stops, c.observers == 0 ? 0 : static_cast<int>(c.changes.size()));
        // Each run removes the old tap before it reads the format, so taps never pile up.
        EXPECT_LE(counters.tapsInstalled - counters.tapsRemoved, 1);
        const int runs =
            !c.granted ? 0 : 1 + (c.observers == 0 ? 0 : static_cast<int>(c.changes.size()));
        EXPECT_EQ(counters.removeTapCalls, runs);
    }
}

// A 48 kHz device and then a 44.1 kHz stereo one: both give 1 kHz at 16000 samples a second.
TEST(Microphone, FramesStayAt16kHzAcrossADeviceSwitch) {
    World w;
    auto mic = w.startAndAnswer();
    auto measure = [&](double rate) {
        const std::size_t before = w.frameBytes();
        constexpr int kBuffers = 12;
        ASSERT_EQ(cv::sim::deliverTone(4096, 1000, kBuffers), 1);
        ASSERT_TRUE(cv::sim::settle());
        const auto all = w.frames();
        // Only the frames of this stretch: parse from the offset where it began.
        std::size_t offset = 0;
        std::vector<float> samples;
        for (const auto& f : all.frames) {
            if (offset >= before) samples.insert(samples.end(), f.samples.begin(), f.samples.end());
            offset += 5 + 4 * f.samples.size();
        }
        const double expected = kBuffers * 4096 * 16000.0 / rate;
        // The converter may hold back its filter delay, never more than a few milliseconds.
        EXPECT_NEAR(static_cast<double>(samples.size()), expected, 0.02 * expected);
        // Skip the start, where the converter's filter fills.
        const std::span<const float> steady(samples.data() + samples.size() / 4,
                                            samples.size() - samples.size() / 4);
        EXPECT_NEAR(cv::signal::dominantFrequency(steady, 16000), 1000, 2);
        EXPECT_NEAR(cv::signal::dbfs(cv::signal::toneAmplitude(steady, 1000, 16000)), -20, 0.5);
    };
    measure(48000);
    cv::sim::changeConfiguration(44100, 2);
    cv::dispatch::drainMainQueue();
    measure(44100);
    EXPECT_EQ(w.logLines().back(), "mikrofoni: 44100 Hz");
}

// The blocks given to the platform hold the microphone weakly, the answer strongly and only
// until it has run: once the last owner lets go the microphone and its engine are gone, and a
// change notification still on its way only logs.
TEST(Microphone, BlocksDoNotKeepTheMicrophoneAlive) {
    World w;
    auto mic = w.startAndAnswer();
    w.captureSome();
    ASSERT_EQ(cv::sim::engineCounters().liveEngines, 1);
    cv::sim::changeConfiguration();  // queues the change block on the main queue
    std::weak_ptr<cv::Microphone> weak = mic;
    mic.reset();
    // The answer's thread may take a moment to let go of its copy; nothing else may hold on.
    EXPECT_TRUE(w.pumpUntil([&] { return weak.expired(); }));
    EXPECT_EQ(cv::sim::engineCounters().liveEngines, 0);
    const int starts = cv::sim::engineCounters().starts;
    cv::dispatch::drainMainQueue();
    EXPECT_EQ(w.logLines().back(), "mikrofoni: laite vaihtui");
    EXPECT_EQ(cv::sim::engineCounters().starts, starts);
}

// The permission answer holds the microphone until it has acted, even when nobody else does.
TEST(Microphone, AnswerKeepsTheMicrophoneUntilItRuns) {
    World w;
    {
        auto mic = std::make_shared<cv::Microphone>();
        mic->start();
    }
    EXPECT_TRUE(w.pumpUntil([&] { return w.logged("mikrofoni: 48000 Hz"); }));
    // Freed once the answer and the run are done with it.
    EXPECT_TRUE(w.pumpUntil([] { return cv::sim::engineCounters().liveEngines == 0; }));
}

// Both producers at once, with the device changing under the microphone: frames of the two kinds
// interleave whole. Run under ThreadSanitizer as well.
TEST(Microphone, BothProducersAndChangesAtOnce) {
    World w;
    auto mic = w.startAndAnswer();
    std::atomic<bool> done{false};
    std::thread system([&] {
        cv::To16k conv(cv::kSystemKind);
        auto buffer = cv::av::PCMBuffer::make(
            cv::av::AudioFormat{cv::av::CommonFormat::Float32, 48000, 2, true, 0}, 480);
        buffer->setFrameLength(480);
        float* samples = buffer->floatChannelData()[0];
        for (int cycle = 0; !done; ++cycle) {
            for (int i = 0; i < 960; ++i)
                samples[i] = 0.1f * std::sin(0.05f * (cycle * 480 + i / 2));
            conv.push(*buffer);
            std::this_thread::sleep_for(1ms);
        }
    });
    std::thread feeder([&] {
        while (!done) {
            cv::sim::deliverTone(4096, 1000, 1);
            std::this_thread::sleep_for(1ms);
        }
    });
    const double rates[] = {44100, 48000, 32000, 96000};
    for (int i = 0; i < 40; ++i) {
        cv::sim::changeConfiguration(rates[i % 4], 1 + i % 2);
        cv::dispatch::drainMainQueue();
        std::this_thread::sleep_for(2ms);
    }
    done = true;
    feeder.join();
    system.join();
    ASSERT_TRUE(cv::sim::settle());

    const auto parsed = w.frames();
    EXPECT_EQ(parsed.truncatedBytes, 0u);
    EXPECT_FALSE(parsed.badHeaderAt.has_value());
    std::size_t kinds[256] = {};
    for (const auto& f : parsed.frames) ++kinds[f.kind];
    EXPECT_GT(kinds['S'], 0u);
    EXPECT_GT(kinds['M'], 0u);
    EXPECT_EQ(kinds['S'] + kinds['M'], parsed.frames.size());
    EXPECT_EQ(cv::sim::engineCounters().observers, 1);
    EXPECT_EQ(cv::sim::engineCounters().starts, 41);
}

}  // namespace
