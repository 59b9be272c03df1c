// The engine and its input node on PipeWire: the default source of the "default" metadata, unless
// it names no source (a sink, whose monitor is no microphone: then there is no input device),
// captured at the node's own rate and channels as float32 and handed over in buffers of about
// 20 ms on the data thread; and the configuration change when the default source is another
// node, goes away or comes in another format, or when the server ends our stream.
//
// The node's format is what its capture stream negotiates, so outputFormat() opens the stream
// and waits for it; start() then only lets its data through to the tap.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "audio/platform/av.h"
#include "audio/platform/backend.h"
#include "audio/platform/dispatch.h"
#include "audio/platform/pipewire/backend.h"
#include "audio/platform/pipewire/capture_stream.h"
#include "audio/platform/pipewire/connection.h"
#include "audio/platform/pipewire/settle_timer.h"

namespace cv::pipewire {

using namespace cv::av;

namespace {

// What a configuration change compares: which source, at which rate and channel count.
struct SourceKey {
    uint64_t serial = 0;
    uint32_t rate = 0;
    uint32_t channels = 0;
    bool operator==(const SourceKey&) const = default;
};

constexpr double kBufferSeconds = 0.020;
// How long the format of a new stream may take.
constexpr std::chrono::milliseconds kFormatWait{3000};
// A stream the server ended is made again no sooner than this after it was opened.
constexpr std::chrono::milliseconds kRemakeEvery{1000};

const AudioFormat kNone{CommonFormat::Float32, 0, 0, false, 0};

Error serverError(int code) {
    return Error{"cvaudio.engine", code, std::string("äänipalvelin: ") + std::strerror(code)};
}

// The loop's side is touched with the loop locked; the tap's block, between it and the data
// thread, under `tapMutex`.
class Engine final : public platform::Engine {
  public:
    ~Engine() override {
        Connection::Lock lock;
        closeStream();
        if (observer_) Connection::instance().removeObserver(observer_);
        settle_.reset();
    }

    std::optional<Error> start() override {
        Connection::Lock lock;
        if (running_) return std::nullopt;
        Connection& c = Connection::instance();
        if (!c.core()) return serverError(c.lastError() ? c.lastError() : ECONNREFUSED);
        if (tapInstalled_) {
            if (!stream_ || stream_->failed()) {
                const Node* source = c.graph().defaultSource();
                if (!source) return Error{"cvaudio.engine", ENOENT, "ei syöttölaitetta"};
                openStream(source->serial, source->rate.value_or(0));
            }
            if (!stream_) return serverError(EIO);
            c.waitUntil([this] { return !stream_ || stream_->streaming() || stream_->failed(); },
                        kCallTimeout);
            if (!stream_ || !stream_->streaming()) {
                closeStream();
                return serverError(ETIMEDOUT);
            }
            streamFlowed_ = true;
        }
        setRunning(true);
        return std::nullopt;
    }

    void stop() override {
        Connection::Lock lock;
        setRunning(false);
        closeStream();
    }

    void removeTap() override {
        Connection::Lock lock;
        tapInstalled_ = false;
        std::lock_guard tap(tapMutex_);
        block_.reset();
    }

    AudioFormat outputFormat() override {
        Connection::Lock lock;
        Connection& c = Connection::instance();
        if (!c.core()) {
            closeStream();
            saw(std::nullopt);
            return kNone;
        }
        const Node* source = c.graph().defaultSource();
        if (!source) {
            closeStream();
            saw(std::nullopt);
            return kNone;
        }
        const uint64_t serial = source->serial;
        // What comes meanwhile is told against what this finds (saw() below).
        looking_ = true;
        if (!stream_ || streamSerial_ != serial || stream_->failed())
            openStream(serial, source->rate.value_or(0));
        c.waitUntil(
            [this] {
                return !stream_ || stream_->failed() ||
                       (stream_->rate() > 0 && stream_->channels() > 0);
            },
            kFormatWait);
        looking_ = false;
        if (!stream_ || stream_->rate() == 0 || stream_->channels() == 0) {
            closeStream();
            saw(std::nullopt);
            return kNone;
        }
        const SourceKey key{serial, stream_->rate(), stream_->channels()};
        saw(key);
        return AudioFormat{CommonFormat::Float32, double(key.rate), key.channels, false, 0};
    }

    void installTap(uint32_t size, const AudioFormat& format, TapBlock block) override {
        if (!(format.sampleRate > 0) || format.channelCount == 0) return;
        Connection::Lock lock;
        tapInstalled_ = true;
        std::lock_guard tap(tapMutex_);
        bufferSize_ = size ? size : 4096;
        block_ = std::make_shared<TapBlock>(std::move(block));
    }

    ObserverToken observeConfigurationChange(std::function<void()> observer) override {
        Connection::Lock lock;
        observers_.push_back(std::move(observer));
        if (!observer_)
            observer_ = Connection::instance().addObserver([this](const GraphEvent& e) {
                if (e.kind == GraphEvent::Lost) closeStream();
                check();
            });
        return std::make_shared<int>(int(observers_.size()));
    }

  private:
    void setRunning(bool running) {
        std::lock_guard tap(tapMutex_);
        running_ = running;
    }

    // At the source's own rate where it states one: the microphone is the device, whatever rate
    // the graph runs at.
    void openStream(uint64_t serial, uint32_t rate) {
        closeStream();
        CaptureStream::Options o;
        o.name = "cvaudio";
        o.targetSerial = serial;
        o.rate = rate;
        streamSerial_ = serial;
        streamFlowed_ = false;
        openedAt_ = std::chrono::steady_clock::now();
        // Interleaved frames gathered here until a buffer is full; the data thread's alone.
        auto pending = std::make_shared<std::vector<float>>();
        stream_ = CaptureStream::open(
            Connection::instance().current(), o,
            [this, pending](const float* samples, uint32_t frames, uint32_t channels,
                            uint32_t rate) { onData(*pending, samples, frames, channels, rate); },
            [this] { streamEnded(); });
        if (stream_) stream_->onFormat([this] { check(); });
    }

    void closeStream() {
        // The data thread is done with it when this returns.
        stream_.reset();
        streamSerial_ = 0;
    }

    // On the data thread.
    void onData(std::vector<float>& pending, const float* samples, uint32_t frames,
                uint32_t channels, uint32_t rate) {
        std::lock_guard tap(tapMutex_);
        if (!running_ || !block_ || channels == 0 || rate == 0) return;
        if (channels != pendingChannels_ || rate != pendingRate_) {
            pending.clear();
            pendingChannels_ = channels;
            pendingRate_ = rate;
        }
        pending.insert(pending.end(), samples, samples + std::size_t(frames) * channels);
        const uint32_t gather =
            std::max<uint32_t>(1, std::min(bufferSize_, uint32_t(double(rate) * kBufferSeconds)));
        const auto have = uint32_t(pending.size() / channels);
        if (have < gather) return;
        const AudioFormat format{CommonFormat::Float32, double(rate), channels, false, 0};
        auto buffer = PCMBuffer::make(format, have);
        if (!buffer) return;
        buffer->setFrameLength(have);
        float* const* out = buffer->floatChannelData();
        const float* in = pending.data();
        for (uint32_t f = 0; f < have; ++f)
            for (uint32_t ch = 0; ch < channels; ++ch) out[ch][f] = in[f * channels + ch];
        pending.clear();
        // Where the data came: the block never waits (its frames are written without blocking).
        (*block_)(*buffer);
    }

    // The key of now: the default source and, while our stream is on it, its format.
    std::optional<SourceKey> current() const {
        Connection& c = Connection::instance();
        const Node* source = c.current() ? c.graph().defaultSource() : nullptr;
        if (!source) return std::nullopt;
        SourceKey key{source->serial, 0, 0};
        if (last_ && last_->serial == source->serial) {
            key.rate = last_->rate;
            key.channels = last_->channels;
            if (stream_ && streamSerial_ == source->serial && stream_->rate() > 0) {
                key.rate = stream_->rate();
                key.channels = stream_->channels();
            }
        }
        return key;
    }

    // What outputFormat() found and the microphone builds on; a default already other than it
    // is told as a change at once.
    void saw(std::optional<SourceKey> key) {
        last_ = key;
        forced_ = false;
        if (observer_) check();
    }

    // A change is told once the default has settled.
    void check() {
        if (observers_.empty() || looking_) return;
        if (differs() || forced_) settle_->arm();
    }

    bool differs() const {
        const auto now = current();
        // A format not known on either side is no change of format.
        return !(now == last_ || (now && last_ && now->serial == last_->serial &&
                                  (now->rate == 0 || last_->rate == 0)));
    }

    void tell() {
        if (observers_.empty() || looking_) return;
        if (!differs() && !forced_) return;
        forced_ = false;
        last_ = current();
        for (const auto& o : observers_) dispatch::mainAsync(o);
    }

    // The server ended our stream while it stays connected (a mixer, a policy, its node went):
    // heard as a change of source, so that the microphone is made again with the lines of a
    // device change; at most once a second after the stream was made.
    void streamEnded() {
        if (!streamFlowed_ || !Connection::instance().current()) return;
        streamFlowed_ = false;
        const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(
            kRemakeEvery - (std::chrono::steady_clock::now() - openedAt_));
        forced_ = true;
        settle_->arm(std::max(wait, std::chrono::duration_cast<std::chrono::nanoseconds>(kSettle)));
    }

    // Loop side.
    std::unique_ptr<CaptureStream> stream_;
    uint64_t streamSerial_ = 0;
    bool tapInstalled_ = false;
    bool streamFlowed_ = false;
    std::chrono::steady_clock::time_point openedAt_;
    std::vector<std::function<void()>> observers_;
    int observer_ = 0;
    std::optional<SourceKey> last_;
    bool forced_ = false;
    bool looking_ = false;  // outputFormat() waits for a stream's format
    std::unique_ptr<SettleTimer> settle_ = std::make_unique<SettleTimer>([this] { tell(); });
    // Between the loop's side and the data thread.
    std::mutex tapMutex_;
    bool running_ = false;
    uint32_t bufferSize_ = 4096;
    std::shared_ptr<TapBlock> block_;
    uint32_t pendingChannels_ = 0;
    uint32_t pendingRate_ = 0;
};

}  // namespace

std::unique_ptr<platform::Engine> Backend::makeEngine() {
    return std::make_unique<Engine>();
}

}  // namespace cv::pipewire
