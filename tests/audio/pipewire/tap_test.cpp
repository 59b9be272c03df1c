// The native backend's process tap against a private PipeWire, through the boundary's own
// operations: a played stream is left out by the credential of its client, so a native client
// that states the host's pid is still recorded, and the host's own stream is not.
#include <gtest/gtest.h>
#include <spa/param/audio/format-utils.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <thread>

#include "audio/platform/hal.h"
#include "audio/platform/pipewire/backend.h"
#include "audio/platform/pipewire/connection.h"
#include "tests/audio/pulse/sound_server.h"
#include "tests/support/process.h"

namespace cv::pipewire {
namespace {

using namespace std::chrono_literals;
using testpulse::ServerKind;
using testpulse::SoundServer;
using testpulse::waitFor;

// A playback stream of a 440 Hz sine on a core of its own, a client that states `pid` as its
// process and the pulse translation as its api.
class StatingPlayer {
  public:
    explicit StatingPlayer(pid_t pid) {
        const std::string stated = std::to_string(pid);
        // Held until the constructor returns, so the core, the stream and the listener are set up
        // under one lock, as the destructor takes them down under one.
        Connection::Lock lock;
        // The pid given here is only a statement in the client's properties. The server takes the
        // credential from the socket, and that is this test process, not `pid`; the two differing
        // is what the tap is tested on.
        core_ = pw_context_connect(Connection::instance().context(),
                                   pw_properties_new(PW_KEY_APP_PROCESS_ID, stated.c_str(),
                                                     PW_KEY_CLIENT_API, "pipewire-pulse", nullptr),
                                   0);
        // `stream_` stays null, so made() is false and the destructor has nothing to undo.
        if (!core_) return;
        stream_ = pw_stream_new(
            core_, "stating player",
            pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback",
                              PW_KEY_APP_PROCESS_ID, stated.c_str(), nullptr));
        // Static because the listener keeps a pointer to this table and not a copy. The lambda
        // captures nothing, so it can be a plain C callback; the player comes back to it as the
        // last argument of pw_stream_add_listener.
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.process = [](void* self) { static_cast<StatingPlayer*>(self)->fill(); };
            return e;
        }();
        pw_stream_add_listener(stream_, &hook_, &events, this);
        uint8_t buffer[256];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        // The one format offered. fill() counts on it: one float per frame, at the 48000 by which
        // it divides.
        spa_audio_info_raw info{};
        info.format = SPA_AUDIO_FORMAT_F32;
        info.rate = 48000;
        info.channels = 1;
        const spa_pod* params[] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
        // With RT_PROCESS the process callback runs on PipeWire's data thread, so fill() takes no
        // lock. MAP_BUFFERS is what gives fill() a pointer it can write through, and AUTOCONNECT
        // leaves the choice of the sink to the session manager.
        pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                          pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                          PW_STREAM_FLAG_RT_PROCESS),
                          params, 1);
    }
    // Undone in reverse: the hook goes first so that no callback reaches a player being destroyed,
    // then the stream, and last the core it was made on.
    ~StatingPlayer() {
        Connection::Lock lock;
        if (stream_) {
            spa_hook_remove(&hook_);
            pw_stream_destroy(stream_);
        }
        if (core_) pw_core_disconnect(core_);
    }
    bool made() const { return core_ && stream_; }

  private:
    void fill() {
        pw_buffer* b = pw_stream_dequeue_buffer(stream_);
        if (!b) return;
        spa_data& d = b->buffer->datas[0];
        if (d.data) {
            // A request of 0 means no size was suggested: 480 frames, 10 ms, are written then.
            // Either way the buffer's size is the limit, so 4096 bytes hold at most 1024 floats.
            const uint32_t frames = std::min<uint32_t>(b->requested ? uint32_t(b->requested) : 480,
                                                       d.maxsize / sizeof(float));
            auto* out = static_cast<float*>(d.data);
            // `t_` runs on from one buffer to the next, so the sine has no jump at their borders.
            // Its peak of 0.5 is well above the 0.3 the test waits for.
            for (uint32_t i = 0; i < frames; ++i, ++t_)
                out[i] = float(0.5 * std::sin(2 * M_PI * 440 * double(t_) / 48000));
            d.chunk->offset = 0;
            d.chunk->stride = sizeof(float);
            // In bytes, not frames: 480 frames are 1920.
            d.chunk->size = frames * sizeof(float);
        }
        // Queued even when there was no memory to fill, since a dequeued buffer that is kept is
        // lost to the stream.
        pw_stream_queue_buffer(stream_, b);
    }

    pw_core* core_ = nullptr;
    pw_stream* stream_ = nullptr;
    spa_hook hook_{};
    uint64_t t_ = 0;
};

class PipeWireTap : public ::testing::Test {
  protected:
    void SetUp() override {
        server = std::make_unique<SoundServer>(ServerKind::PipeWire);
        server->exportToThisProcess();
        // A remote inherited from the caller's environment would take the place of the private
        // server.
        unsetenv("PIPEWIRE_REMOTE");
        server->loadNullSink("speaker", 48000);
        server->setDefaultSink("speaker");
        // 30 s of sound outlast the waits of a test, so silence is not just a tone that has ended.
        tone = testpulse::makeTone(server->dir(), "tone", 30, 48000, {{440, 0.5}});
    }

    // Starts a tap leaving out `host` and its descendants, through the boundary; the peak of
    // what it delivers goes to `peak`.
    void startTap(pid_t host) {
        Backend& b = backend();
        hal::ObjectID process = 0;
        uint32_t size = sizeof process;
        const int32_t pid = host;
        ASSERT_EQ(b.getPropertyData(hal::kSystemObject, {hal::kPropertyTranslatePIDToProcessObject},
                                    sizeof pid, &pid, size, &process),
                  hal::kStatusOK);
        ASSERT_NE(process, 0u);
        const auto description = hal::TapDescription::stereoGlobalTapButExcludeProcesses({process});
        ASSERT_EQ(b.createProcessTap(description, tap), hal::kStatusOK);
        // The aggregate names its tap by the description's uuid; the object id in `tap` serves
        // only to destroy it.
        plist::Dictionary sub{{hal::kSubTapUIDKey, plist::Value(description.uuid)}};
        plist::Dictionary aggregate{
            {hal::kAggregateTapListKey, plist::Value(plist::Array{plist::Value(sub)})}};
        ASSERT_EQ(b.createAggregateDevice(aggregate, device), hal::kStatusOK);
        ASSERT_EQ(b.createIOProcIDWithBlock(
                      proc, device, std::make_shared<dispatch::Queue>("test.tap"),
                      [this](const av::AudioBufferList& input) {
                          for (const av::AudioBuffer& buffer : input) {
                              const auto* s = static_cast<const float*>(buffer.data);
                              // Every sample of every channel counts, so `frames` grows by 960 for
                              // 480 stereo frames. `peak` only rises and is not reset within a
                              // test.
                              for (std::size_t i = 0; i < buffer.dataByteSize / sizeof(float); ++i)
                                  if (std::fabs(s[i]) > peak.load()) peak.store(std::fabs(s[i]));
                              frames += buffer.dataByteSize / sizeof(float);
                          }
                      }),
                  hal::kStatusOK);
        ASSERT_EQ(b.deviceStart(device, proc), hal::kStatusOK);
    }

    // The IO proc goes first, as its block writes to this fixture, then the device, then the tap
    // the device reads. An id still 0 was never made, as when startTap() stopped early.
    void TearDown() override {
        Backend& b = backend();
        if (proc) b.destroyIOProcID(device, proc);
        if (device) b.destroyAggregateDevice(device);
        if (tap) b.destroyProcessTap(tap);
    }

    std::unique_ptr<SoundServer> server;
    std::string tone;
    hal::ObjectID tap = 0;
    hal::ObjectID device = 0;
    hal::IOProcID proc = 0;
    std::atomic<float> peak{0};
    std::atomic<uint64_t> frames{0};
};

TEST_F(PipeWireTap, ANativeClientStatingTheHostsPidIsRecorded) {
    // The host: a process that plays nothing itself.
    cv::test::Process host({"sleep", "30"});
    // The tap runs before the player exists, so the stream is judged as it appears. Were it judged
    // by the pid it states, it would be left out and the peak would stay 0.
    startTap(host.pid());
    StatingPlayer player(host.pid());
    ASSERT_TRUE(player.made());
    EXPECT_TRUE(waitFor([&] { return peak.load() > 0.3f; }, 5s))
        << "peak " << peak.load() << " after " << frames.load() << " samples";
}

TEST_F(PipeWireTap, TheHostsOwnNativeStreamIsLeftOutAndAnotherIsRecorded) {
    cv::test::Process host({"pw-play", "--target", "speaker", tone});
    startTap(host.pid());
    // Without a played stream in the graph, the silence checked below would prove nothing.
    ASSERT_TRUE(waitFor(
        [] {
            Connection::Lock lock;
            return !Connection::instance().graph().playedStreams().empty();
        },
        5s));
    // Long enough for the host's stream, were it recorded, to be heard.
    std::this_thread::sleep_for(1500ms);
    EXPECT_LT(peak.load(), 0.01f);
    // A stream of another process on the same sink is heard.
    cv::test::Process other({"pw-play", "--target", "speaker", tone});
    // Same program, file and sink, with another pid: it shows that the tap was working while the
    // host's stream was silent.
    EXPECT_TRUE(waitFor([&] { return peak.load() > 0.3f; }, 5s)) << "peak " << peak.load();
}

}  // namespace
}  // namespace cv::pipewire
