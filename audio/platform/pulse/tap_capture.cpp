#include "audio/platform/pulse/tap_capture.h"

#include <algorithm>

#include "audio/platform/pulse/connection.h"

namespace cv::pulse {

namespace {

constexpr pa_usec_t kCycleUs = 20'000;  // about 20 ms per output piece
// PipeWire's pulse server (0.3.65) hands a new monitor stream its first data only after about
// 140 ms when asked for 20 ms fragments, and after 420 ms for 5 ms (with players coming and
// going; the data comes then, all at once); from 25 ms on it comes after the first fragment.
// PulseAudio hands over pieces of about 5 ms whatever is asked.
constexpr pa_usec_t kFirstFragmentUs = 30'000;
// The clock only has work while no stream delivers, so it need not wake us every cycle.
constexpr std::chrono::microseconds kTick{100'000};
constexpr int kMaxRestarts = 3;  // a stream that keeps failing is given up

// Fragments of the tap's streams: a cycle while there are few, longer when there are many, so
// that fifty players do not wake the server and us 2500 times a second.
pa_usec_t fragmentUs(std::size_t streams) {
    return std::max(kFirstFragmentUs,
                    kCycleUs * pa_usec_t(std::clamp<std::size_t>((streams + 7) / 8, 1, 3)));
}

pa_usec_t now() {
    return pa_rtclock_now();
}

}  // namespace

TapCapture::TapCapture(std::shared_ptr<const Tap> tap, std::optional<SinkState> sink,
                       Mixer::Output output)
    : tap_(std::move(tap)),
      sink_(std::move(sink)),
      mixer_(Tap::kChannels, uint32_t(tap_->rate * kCycleUs / 1e6), std::move(output)) {
    Connection& conn = Connection::instance();
    mixer_.start(int64_t(now()));
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(conn.loop());
    const timeval tv = timeFromNow(kTick);
    timer_ = api->time_new(api, &tv, &TapCapture::onTimer, this);
    observer_ = conn.addObserver([this](const ServerEvent& e) {
        if (e.kind == ServerEvent::Changed && e.facility != PA_SUBSCRIPTION_EVENT_SINK_INPUT &&
            e.facility != PA_SUBSCRIPTION_EVENT_SINK && e.facility != PA_SUBSCRIPTION_EVENT_CLIENT)
            return;
        if (e.kind == ServerEvent::Changed && e.facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT) {
            if (e.type == PA_SUBSCRIPTION_EVENT_NEW) return sinkInputCame(e.index);
            if (e.type == PA_SUBSCRIPTION_EVENT_REMOVE) return sinkInputWent(e.index);
        }
        refresh();
    });
    refresh();
}

TapCapture::~TapCapture() {
    Connection::Lock lock;
    *alive_ = false;
    Connection& conn = Connection::instance();
    conn.removeObserver(observer_);
    if (timer_) pa_threaded_mainloop_get_api(conn.loop())->time_free(timer_);
    streams_.clear();
}

void TapCapture::onTimer(pa_mainloop_api* api, pa_time_event* e, const timeval*, void* self) {
    auto* capture = static_cast<TapCapture*>(self);
    // Data that arrived while we were not running (a loaded machine) goes first: a stream that
    // merely waited for us must not be taken for one that stopped delivering.
    for (auto& [_, s] : capture->streams_)
        if (s.stream) s.stream->readPending();
    capture->mixer_.tick(int64_t(now()));
    const timeval tv = timeFromNow(kTick);
    api->time_restart(e, &tv);
}

void TapCapture::refresh() {
    if (refreshing_) {
        refreshAgain_ = true;
        return;
    }
    pa_context* c = Connection::instance().current();
    if (!c || !sink_) {
        reconcile({}, events_);
        return;
    }
    refreshing_ = true;
    std::weak_ptr<bool> alive = alive_;
    // First whether our sink still exists, then what plays on it.
    querySinkByIndex(c, sink_->index, [this, alive, c](std::optional<SinkState> sink) {
        if (alive.expired() || !*alive.lock()) return;
        if (!sink) {
            refreshing_ = false;
            refreshAgain_ = false;
            // The sink went away: nothing more to record from it; silence keeps time.
            sink_.reset();
            reconcile({}, events_);
            return;
        }
        querySinkInputs(c, [this, alive,
                            listedAt = events_](std::optional<std::vector<SinkInputState>> inputs) {
            if (alive.expired() || !*alive.lock()) return;
            refreshing_ = false;
            if (inputs) reconcile(*inputs, listedAt);
            if (refreshAgain_) {
                refreshAgain_ = false;
                refresh();
            }
        });
    });
}

void TapCapture::sinkInputCame(uint32_t index) {
    const uint64_t at = eventAt_[index] = ++events_;
    pa_context* c = Connection::instance().current();
    if (!c || !sink_) return;
    std::weak_ptr<bool> alive = alive_;
    // One question for this input alone; the answer decides its exclusion before any stream of
    // it exists, so an excluded one is not recorded, not even its first buffer.
    querySinkInput(c, index, [this, alive, index, at](std::optional<SinkInputState> input) {
        if (alive.expired() || !*alive.lock()) return;
        auto it = eventAt_.find(index);
        if (it == eventAt_.end() || it->second != at) return;  // gone (or back) meanwhile
        if (!input || !sink_ || input->sink != sink_->index || isExcluded(*input)) return;
        ensureStream(int(index), index);
    });
}

void TapCapture::sinkInputWent(uint32_t index) {
    eventAt_[index] = ++events_;
    excludedInputs_.erase(index);
    auto it = streams_.find(int(index));
    if (it == streams_.end()) return;
    // What the server delivered up to here is the end of its sound: it goes out with the rest.
    if (it->second.stream) it->second.stream->readPending();
    streams_.erase(it);
    mixer_.finish(int(index));
}

bool TapCapture::newerThan(uint32_t index, uint64_t listedAt) const {
    auto it = eventAt_.find(index);
    return it != eventAt_.end() && it->second > listedAt;
}

bool TapCapture::isExcluded(const SinkInputState& input) {
    if (excludedInputs_.count(input.index)) return true;
    if (!input.pid || !tap_->family || !tap_->family->contains(*input.pid)) return false;
    excludedInputs_.insert(input.index);
    return true;
}

void TapCapture::reconcile(const std::vector<SinkInputState>& inputs, uint64_t listedAt) {
    // The list is older than what the events told since it was asked for.
    std::erase_if(eventAt_, [listedAt](const auto& kv) { return kv.second <= listedAt; });
    std::erase_if(excludedInputs_, [&](uint32_t index) {
        return !newerThan(index, listedAt) &&
               std::none_of(inputs.begin(), inputs.end(),
                            [index](const auto& in) { return in.index == index; });
    });
    if (!sink_ || !Connection::instance().current()) {
        while (!streams_.empty()) dropStream(streams_.begin()->first);
        return;
    }
    // Every sink input here that is not excluded, on its own.
    std::vector<const SinkInputState*> mine;
    for (const auto& in : inputs)
        if (in.sink == sink_->index && !newerThan(in.index, listedAt) && !isExcluded(in))
            mine.push_back(&in);
    std::vector<int> stale;
    for (const auto& [key, _] : streams_) {
        const bool wanted = std::any_of(mine.begin(), mine.end(),
                                        [key = key](auto* in) { return int(in->index) == key; });
        if (!wanted && !newerThan(uint32_t(key), listedAt)) stale.push_back(key);
    }
    for (int key : stale) dropStream(key);
    for (const auto* in : mine) ensureStream(int(in->index), in->index);
}

void TapCapture::ensureStream(int key, uint32_t sinkInput) {
    auto it = streams_.find(key);
    if (it != streams_.end()) {
        if (!it->second.ended) return;
        // It ended while still wanted (its sink input moved back, or the server dropped it).
        if (it->second.restarts >= kMaxRestarts) return;
        it->second.stream.reset();
    }
    Stream& s = streams_[key];
    if (s.stream == nullptr && it != streams_.end()) ++s.restarts;
    s.ended = false;
    mixer_.remove(key);

    RecordStream::Options o;
    o.name = "Corvelle";
    o.device = sink_->monitorSource;
    o.spec = pa_sample_spec{PA_SAMPLE_FLOAT32LE, uint32_t(tap_->rate), uint8_t(Tap::kChannels)};
    o.fragmentBytes = uint32_t(pa_usec_to_bytes(fragmentUs(streams_.size()), &o.spec));
    o.monitorSinkInput = sinkInput;
    std::weak_ptr<bool> alive = alive_;
    s.stream = RecordStream::open(
        Connection::instance().current(), o,
        [this, key](const void* data, std::size_t bytes, bool last) {
            mixer_.push(key, static_cast<const float*>(data), bytes / (4 * Tap::kChannels),
                        int64_t(now()), last);
        },
        [this, key, alive] {
            if (alive.expired() || !*alive.lock()) return;
            auto found = streams_.find(key);
            if (found != streams_.end()) found->second.ended = true;
            // Decide later, outside the stream's own callback, whether to make it anew.
            refresh();
        });
    if (!s.stream) s.ended = true;
}

void TapCapture::dropStream(int key) {
    streams_.erase(key);
    mixer_.remove(key);
}

}  // namespace cv::pulse
