// The engine and its input node on the server: the default source, unless it is a sink's
// monitor (then there is no input device), recorded in its own rate and channels as float32, handed
// over in buffers of about 20 ms on the loop thread; and the configuration-change notification when
// the default source changes, goes away or changes its format, or when the server ends our stream.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "audio/platform/av.h"
#include "audio/platform/backend.h"
#include "audio/platform/dispatch.h"
#include "audio/platform/pulse/backend.h"
#include "audio/platform/pulse/connection.h"
#include "audio/platform/pulse/default_watch.h"
#include "audio/platform/pulse/record_stream.h"
#include "audio/platform/pulse/server_queries.h"

namespace cv::pulse {

using namespace cv::av;

namespace {

// What a configuration change compares: which source, at which rate and channel count.
struct SourceKey {
    uint32_t index = PA_INVALID_INDEX;
    uint32_t rate = 0;
    uint8_t channels = 0;
    bool operator==(const SourceKey&) const = default;
};

// The default source as a microphone: none when it is a sink's monitor. Both servers make the
// default sink's monitor the default source when the last microphone goes (and a desktop with no
// microphone starts so); recording it would put what the speakers play into 'M' as the user's
// voice. The next real source that becomes the default is a change like any other.
std::optional<pulse::SourceState> defaultMicrophone() {
    auto s = pulse::defaultSource();
    if (s && s->monitor) return std::nullopt;
    return s;
}

std::optional<SourceKey> keyOf(const std::optional<pulse::SourceState>& s) {
    if (!s || s->monitor) return std::nullopt;
    return SourceKey{s->index, s->spec.rate, s->spec.channels};
}

constexpr double kBufferUs = 20'000;
// A stream the server ended is made again no sooner than this after it was opened.
constexpr std::chrono::milliseconds kRemakeEvery{1000};

Error serverError(int code) {
    return Error{"cvaudio.engine", code, std::string("äänipalvelin: ") + pa_strerror(code)};
}

// Touched with the loop locked.
class Engine final : public platform::Engine {
  public:
    std::optional<pulse::SourceState> source;  // the source outputFormat() last found
    bool tapInstalled = false;
    AudioFormat tapFormat;
    uint32_t bufferSize = 4096;
    std::shared_ptr<TapBlock> block;
    bool running = false;
    std::unique_ptr<pulse::RecordStream> stream;

    std::vector<std::function<void()>> observers;
    // Tells the observers on the main queue when the default source is another, has another
    // format, or is gone.
    pulse::DefaultWatch<SourceKey> watch{
        PA_SUBSCRIPTION_EVENT_SOURCE,
        [](pa_context* c, pulse::DefaultWatch<SourceKey>::Answer answer) {
            pulse::queryDefaultSource(
                c, [answer](std::optional<pulse::SourceState> s) { answer(keyOf(s)); });
        },
        [] { return keyOf(defaultMicrophone()); },
        [this] {
            for (const auto& o : observers) dispatch::mainAsync(o);
        }};

    bool streamFlowed = false;  // the stream got ready: one that fails to connect is an error
    std::chrono::steady_clock::time_point openedAt;
    pa_time_event* lostLater = nullptr;

    ~Engine() override {
        pulse::Connection::Lock lock;
        stream.reset();
        cancelLost();
        watch.stop();
    }

    // The server ended our stream while it still runs (a policy, a mixer, a node that failed):
    // the observers hear of it as of a change of source, so that the microphone is made again
    // with the lines of a device change. A lost server is left to the reconnection, which tells
    // them itself. On the loop.
    void streamEnded() {
        if (!streamFlowed || !pulse::Connection::instance().current()) return;
        streamFlowed = false;
        // At once for a stream that ran a while; a server that ends every new stream at once
        // meets no busy loop.
        const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(
            kRemakeEvery - (std::chrono::steady_clock::now() - openedAt));
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(pulse::Connection::instance().loop());
        const timeval tv = pulse::timeFromNow(wait);
        cancelLost();
        lostLater = api->time_new(
            api, &tv,
            [](pa_mainloop_api*, pa_time_event*, const timeval*, void* self) {
                auto* impl = static_cast<Engine*>(self);
                impl->cancelLost();
                if (pulse::Connection::instance().current()) impl->watch.lost();
            },
            this);
    }

    void cancelLost() {
        if (!lostLater) return;
        pa_threaded_mainloop_get_api(pulse::Connection::instance().loop())->time_free(lostLater);
        lostLater = nullptr;
    }

    std::optional<Error> openStream() {
        stream.reset();
        cancelLost();
        streamFlowed = false;
        openedAt = std::chrono::steady_clock::now();
        pa_context* c = pulse::Connection::instance().context();
        if (!c) return serverError(pulse::Connection::instance().lastError());
        pulse::RecordStream::Options o;
        o.name = "cvaudio";
        if (!source) source = defaultMicrophone();
        if (!source) return Error{"cvaudio.engine", PA_ERR_NOENTITY, "ei syöttölaitetta"};
        o.device = source->name;
        o.spec = pa_sample_spec{PA_SAMPLE_FLOAT32LE, uint32_t(tapFormat.sampleRate),
                                uint8_t(tapFormat.channelCount)};
        if (source->map.channels == o.spec.channels) o.map = source->map;
        // 20 ms, not the requested 4096 frames: the capture clock fills a gap once a stream has
        // lagged its usual buffer by a little more, so small buffers keep 'M' close to the clock
        // (and the host hears it sooner). The server's pieces are gathered up to that size.
        const uint32_t gather =
            std::max<uint32_t>(1, std::min(bufferSize, uint32_t(o.spec.rate * kBufferUs / 1e6)));
        o.fragmentBytes = uint32_t(pa_frame_size(&o.spec) * gather);
        const AudioFormat format = tapFormat;
        std::weak_ptr<TapBlock> weakBlock = block;
        auto pending = std::make_shared<std::vector<float>>();  // loop thread only
        stream = pulse::RecordStream::open(
            c, o,
            [=](const void* data, std::size_t bytes, bool) {
                const uint32_t channels = format.channelCount;
                const std::size_t samples = bytes / sizeof(float);
                if (data) {
                    const auto* in = static_cast<const float*>(data);
                    pending->insert(pending->end(), in, in + samples);
                } else {
                    pending->insert(pending->end(), samples, 0.0f);
                }
                const uint32_t frames = uint32_t(pending->size() / channels);
                if (frames < gather) return;
                auto buffer = PCMBuffer::make(format, frames);
                if (!buffer) return;
                buffer->setFrameLength(frames);
                const float* in = pending->data();
                float* const* out = buffer->floatChannelData();
                for (uint32_t f = 0; f < frames; ++f)
                    for (uint32_t ch = 0; ch < channels; ++ch) out[ch][f] = in[f * channels + ch];
                pending->erase(pending->begin(),
                               pending->begin() + std::ptrdiff_t(frames) * channels);
                // On the loop thread, where the data came: a hand-off to a thread of its own
                // cost more than the block itself, which never waits (its frames are written
                // without blocking). The stream goes before its tap does, under the same lock.
                if (auto b = weakBlock.lock()) (*b)(*buffer);
            },
            [this] { streamEnded(); });
        if (!stream) return serverError(pa_context_errno(c));
        pulse::Connection::instance().waitUntil([this] { return stream->settled(); },
                                                pulse::kCallTimeout);
        if (!stream->ready()) {
            const int err = pa_context_errno(c);
            stream.reset();
            return serverError(err != PA_OK ? err : PA_ERR_TIMEOUT);
        }
        streamFlowed = true;
        return std::nullopt;
    }

    void closeStream() { stream.reset(); }

    std::optional<Error> start() override {
        pulse::Connection::Lock lock;
        if (running) return std::nullopt;
        if (tapInstalled) {
            if (auto error = openStream()) return error;
        } else if (!pulse::Connection::instance().context()) {
            return serverError(pulse::Connection::instance().lastError());
        }
        running = true;
        return std::nullopt;
    }

    void stop() override {
        pulse::Connection::Lock lock;
        running = false;
        closeStream();
    }

    void removeTap() override {
        pulse::Connection::Lock lock;
        tapInstalled = false;
        block.reset();
        closeStream();
    }

    AudioFormat outputFormat() override {
        AudioFormat none{CommonFormat::Float32, 0, 0, false, 0};
        pulse::Connection::Lock lock;
        if (!pulse::Connection::instance().context()) {
            source.reset();
            return none;
        }
        source = defaultMicrophone();
        watch.saw(keyOf(source));
        if (!source) return none;
        return AudioFormat{CommonFormat::Float32, double(source->spec.rate), source->spec.channels,
                           false, 0};
    }

    void installTap(uint32_t size, const AudioFormat& format, TapBlock tap) override {
        if (!(format.sampleRate > 0) || format.channelCount == 0) return;
        pulse::Connection::Lock lock;
        tapInstalled = true;
        tapFormat =
            AudioFormat{CommonFormat::Float32, format.sampleRate, format.channelCount, false, 0};
        bufferSize = size ? size : 4096;
        block = std::make_shared<TapBlock>(std::move(tap));
        if (running) openStream();
    }

    ObserverToken observeConfigurationChange(std::function<void()> observer) override {
        pulse::Connection::Lock lock;
        observers.push_back(std::move(observer));
        watch.start();
        return std::make_shared<int>(int(observers.size()));
    }
};

}  // namespace

std::unique_ptr<platform::Engine> Backend::makeEngine() {
    return std::make_unique<Engine>();
}

}  // namespace cv::pulse
