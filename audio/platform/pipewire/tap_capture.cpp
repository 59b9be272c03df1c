#include "audio/platform/pipewire/tap_capture.h"

#include <time.h>

#include <algorithm>
#include <chrono>

#include "audio/platform/pipewire/connection.h"

namespace cv::pipewire {

namespace {

constexpr uint32_t kCycleFrames = 320;  // 20 ms of the tap's 16 kHz
// The clock only has work while no stream delivers, and a stream that ended is made again on
// its tick, so it need not wake us every cycle.
constexpr std::chrono::milliseconds kTick{100};
constexpr int kMaxRestarts = 3;  // a stream that keeps failing is given up

int64_t nowUs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1'000'000 + t.tv_nsec / 1000;
}

}  // namespace

TapCapture::TapCapture(std::shared_ptr<const Tap> tap, Output output)
    : tap_(std::move(tap)),
      exclusion_(tap_->family),
      mixer_(Tap::kChannels, kCycleFrames, std::move(output)) {
    mixer_.start(nowUs());
    Connection& conn = Connection::instance();
    pw_loop* loop = pw_thread_loop_get_loop(conn.loop());
    timer_ = pw_loop_add_timer(loop, &TapCapture::onTimer, this);
    const auto every = std::chrono::duration_cast<std::chrono::nanoseconds>(kTick);
    timespec interval{0, long(every.count())};
    pw_loop_update_timer(loop, timer_, &interval, &interval, false);
    observer_ = conn.addObserver([this](const GraphEvent&) { reconcile(); });
    reconcile();
}

TapCapture::~TapCapture() {
    Connection& conn = Connection::instance();
    conn.removeObserver(observer_);
    if (timer_) pw_loop_destroy_source(pw_thread_loop_get_loop(conn.loop()), timer_);
    // Each stream waits for the data thread to leave it; the mixer is not held meanwhile.
    while (!streams_.empty()) drop(streams_.begin()->first, false);
}

void TapCapture::onTimer(void* self, uint64_t) {
    auto* capture = static_cast<TapCapture*>(self);
    if (capture->anyEnded_) capture->reconcile();
    std::lock_guard lock(capture->mix_);
    capture->mixer_.tick(nowUs());
}

void TapCapture::reconcile() {
    anyEnded_ = false;
    Connection& conn = Connection::instance();
    if (!conn.current()) {
        while (!streams_.empty()) drop(streams_.begin()->first, false);
        excluded_.clear();
        return;
    }
    const Graph& graph = conn.graph();
    std::vector<uint32_t> gone;
    for (const auto& [id, s] : streams_) {
        const Node* n = graph.node(id);
        if (!n || n->serial != s.serial || !n->isPlayedStream()) gone.push_back(id);
    }
    for (uint32_t id : gone) drop(id, true);
    std::erase_if(excluded_, [&](uint32_t id) { return !graph.node(id); });

    for (const Node* n : graph.playedStreams()) {
        if (excluded_.count(n->id) || n->serial == 0) continue;
        auto it = streams_.find(n->id);
        if (it != streams_.end()) {
            if (!it->second.ended || it->second.restarts >= kMaxRestarts) continue;
            // It ended while its node is still there: made anew, a few times at most.
            const int restarts = it->second.restarts + 1;
            drop(n->id, false);
            open(n->id, n->serial);
            streams_[n->id].restarts = restarts;
            continue;
        }
        if (n->client) {
            // Until its client's info has come, what it states is not known: the next event
            // (that info) decides.
            const Client* c = graph.client(*n->client);
            if (!c || !c->described) continue;
        }
        if (exclusion_.excludes(graph, *n)) {
            excluded_.insert(n->id);
            continue;
        }
        open(n->id, n->serial);
    }
}

void TapCapture::open(uint32_t node, uint64_t serial) {
    CaptureStream::Options o;
    o.name = "cvaudio";
    o.targetSerial = serial;
    Stream& s = streams_[node];
    s.serial = serial;
    s.ended = false;
    s.stream = CaptureStream::open(
        Connection::instance().current(), o,
        [this, node](const float* samples, uint32_t frames, uint32_t channels, uint32_t rate) {
            onData(node, samples, frames, channels, rate);
        },
        [this, node] {
            // Decided on the next tick, outside the stream's own callback.
            auto it = streams_.find(node);
            if (it != streams_.end()) it->second.ended = true;
            anyEnded_ = true;
        });
    if (!s.stream) {
        s.ended = true;
        anyEnded_ = true;
    }
}

void TapCapture::drop(uint32_t node, bool finished) {
    auto it = streams_.find(node);
    if (it == streams_.end()) return;
    std::unique_ptr<CaptureStream> stream = std::move(it->second.stream);
    streams_.erase(it);
    // The data thread is done with it when this returns: what it delivered is in the mixer.
    stream.reset();
    std::lock_guard lock(mix_);
    converters_.erase(node);
    if (finished) {
        mixer_.finish(int(node));
    } else {
        mixer_.remove(int(node));
    }
}

void TapCapture::onData(uint32_t node, const float* samples, uint32_t frames, uint32_t channels,
                        uint32_t rate) {
    if (rate == 0 || channels == 0 || channels > PA_CHANNELS_MAX) return;
    const int64_t at = nowUs();
    std::lock_guard lock(mix_);
    Converter& c = converters_[node];
    if (!c.converter || c.rate != rate || c.channels != channels) {
        c.converter = pulse::StreamConverter::make(
            pa_sample_spec{PA_SAMPLE_FLOAT32LE, rate, uint8_t(channels)}, tap_->rate);
        c.rate = rate;
        c.channels = channels;
    }
    if (!c.converter) return;
    bool pushed = false;
    c.converter->push(samples, frames, [&](const float* out, std::size_t n) {
        pushed = true;
        mixer_.push(int(node), out, n, at);
    });
    // Nothing out of the resampler yet still counts as a stream that delivers.
    if (!pushed) mixer_.push(int(node), nullptr, 0, at);
}

}  // namespace cv::pipewire
