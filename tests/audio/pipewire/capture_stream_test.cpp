// A capture stream on a private PipeWire: on a real source, and on another client's played
// stream, each at that node's own format, its data on the data thread.
#include "audio/platform/pipewire/capture_stream.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <thread>

#include "audio/platform/pipewire/connection.h"
#include "tests/audio/pulse/sound_server.h"

namespace cv::pipewire {
namespace {

using namespace std::chrono_literals;
using testpulse::ServerKind;
using testpulse::SoundServer;
using testpulse::waitFor;

// What a stream delivered: frames, the format, the peak, and whether it came on the loop thread.
struct Seen {
    // Guards the fields below: the stream's callback writes them while the test thread polls.
    std::mutex mutex;
    uint64_t frames = 0;
    uint32_t channels = 0;
    uint32_t rate = 0;
    float peak = 0;
    bool onLoopThread = false;

    // The callback keeps a bare pointer to this object, so a Seen must outlive the stream it is
    // given to.
    CaptureStream::Data sink() {
        return [this](const float* samples, uint32_t n, uint32_t ch, uint32_t r) {
            std::lock_guard lock(mutex);
            frames += n;
            channels = ch;
            rate = r;
            // n counts frames, not values: 480 stereo frames are 960 floats to scan.
            for (uint32_t i = 0; i < n * ch; ++i) peak = std::max(peak, std::fabs(samples[i]));
            // Sticky: a single delivery on the loop thread is enough to fail the check later.
            onLoopThread = onLoopThread || pw_thread_loop_in_thread(Connection::instance().loop());
        };
    }
};

class PipeWireCapture : public ::testing::Test {
  protected:
    void SetUp() override {
        server = std::make_unique<SoundServer>(ServerKind::PipeWire);
        server->exportToThisProcess();
        // An inherited value would point the client at another socket than the private server's.
        unsetenv("PIPEWIRE_REMOTE");
        server->loadNullSink("speaker", 48000);
        server->setDefaultSink("speaker");
        tone = testpulse::makeTone(server->dir(), "tone", 10, 48000, {{440, 0.5}});
        Connection::Lock lock;
        ASSERT_NE(Connection::instance().core(), nullptr);
    }

    // The serial of the first node pred() accepts, waiting for it.
    uint64_t serialOf(const std::function<bool(const Node&)>& pred) {
        // 0 means not found; it is also what the caller gets after 5 s without a match.
        uint64_t serial = 0;
        waitFor(
            [&] {
                // Taken anew for each try, so the loop thread can update the graph in between.
                Connection::Lock lock;
                const Graph& g = Connection::instance().graph();
                for (uint32_t id = 0; id < 10000 && !serial; ++id)
                    if (const Node* n = g.node(id); n && pred(*n)) serial = n->serial;
                return serial != 0;
            },
            5s);
        return serial;
    }

    // Opens a stream on the node, waits for it to run, then judges the format and thread from what
    // the callback recorded.
    void captureAndCheck(uint64_t serial, uint32_t rate, uint32_t channels) {
        ASSERT_NE(serial, 0u);
        Seen seen;
        std::unique_ptr<CaptureStream> stream;
        {
            Connection::Lock lock;
            CaptureStream::Options o;
            o.targetSerial = serial;
            stream = CaptureStream::open(Connection::instance().core(), o, seen.sink(), nullptr);
            ASSERT_NE(stream, nullptr);
            // Failure ends the wait too, so a refused stream is reported at once instead of after
            // 5 s.
            Connection::instance().waitUntil(
                [&] { return stream->streaming() || stream->failed(); }, 5s);
            EXPECT_TRUE(stream->streaming());
        }
        EXPECT_TRUE(waitFor(
            [&] {
                std::lock_guard lock(seen.mutex);
                // At the 48000 Hz both tests use this is one second of sound, and the peak rules
                // out a capture of silence.
                return seen.frames >= 48000 && seen.peak > 0.3f;
            },
            8s));
        {
            std::lock_guard lock(seen.mutex);
            EXPECT_EQ(seen.rate, rate);
            EXPECT_EQ(seen.channels, channels);
            EXPECT_FALSE(seen.onLoopThread);
        }
        // The explicit reset matters: locals die in reverse order, so without it this lock would
        // be released before the stream is destroyed.
        Connection::Lock lock;
        stream.reset();
    }

    std::unique_ptr<SoundServer> server;
    std::string tone;
};

TEST_F(PipeWireCapture, ARealSourceAtItsOwnFormat) {
    server->loadMicrophone("mic", "speaker", 48000, 1);
    server->setDefaultSource("mic");
    auto player = server->play("speaker", tone);
    // The microphone was loaded with one channel, so 1 is expected here, against 2 for the played
    // stream below.
    captureAndCheck(serialOf([](const Node& n) { return n.name == "mic"; }), 48000, 1);
}

TEST_F(PipeWireCapture, AnotherClientsPlayedStream) {
    auto player = server->play("speaker", tone);
    // The player's node appears some time after play(), which is why serialOf polls for it.
    captureAndCheck(serialOf([](const Node& n) { return n.isPlayedStream(); }), 48000, 2);
}

}  // namespace
}  // namespace cv::pipewire
