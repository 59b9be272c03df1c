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
// Every stream we open is a source output too: their events ask for the graph at most this often.
constexpr pa_usec_t kGraphEveryUs = 500'000;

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

TapCapture::TapCapture(std::shared_ptr<const Tap> tap, Mixer::Output output)
    : tap_(std::move(tap)),
      mixer_(Tap::kChannels, uint32_t(tap_->rate * kCycleUs / 1e6), std::move(output)) {
    Connection& conn = Connection::instance();
    mixer_.start(int64_t(now()));
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(conn.loop());
    const timeval tv = timeFromNow(kTick);
    timer_ = api->time_new(api, &tv, &TapCapture::onTimer, this);
    observer_ = conn.addObserver([this](const ServerEvent& e) {
        if (e.kind == ServerEvent::Changed) {
            switch (e.facility) {
                case PA_SUBSCRIPTION_EVENT_SINK_INPUT:
                    if (e.type == PA_SUBSCRIPTION_EVENT_NEW) return sinkInputCame(e.index);
                    if (e.type == PA_SUBSCRIPTION_EVENT_REMOVE) return sinkInputWent(e.index);
                    break;
                case PA_SUBSCRIPTION_EVENT_SINK:
                case PA_SUBSCRIPTION_EVENT_CLIENT:
                    break;
                case PA_SUBSCRIPTION_EVENT_SOURCE:
                    if (e.type != PA_SUBSCRIPTION_EVENT_CHANGE) break;  // a new filter source
                    return;
                case PA_SUBSCRIPTION_EVENT_SERVER:  // the default source may have changed
                case PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT:
                    // PipeWire's pulse server tells of a server change with many a new
                    // stream: asked at once, the listings would hold up new players' queries.
                    graphStale_ = true;
                    return;
                default:
                    return;
            }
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
    if (capture->graphStale_ && now() - capture->graphAskedAt_ >= kGraphEveryUs)
        capture->checkGraph();
    const timeval tv = timeFromNow(kTick);
    api->time_restart(e, &tv);
}

void TapCapture::refresh() {
    if (refreshing_) {
        refreshAgain_ = true;
        return;
    }
    pa_context* c = Connection::instance().current();
    if (!c) {
        reconcile({}, events_);
        return;
    }
    refreshing_ = true;
    if (c == serverContext_) return refreshStreams(c);
    // Once per connection: which server it is.
    std::weak_ptr<bool> alive = alive_;
    queryServer(c, [this, alive, c](std::optional<ServerState> server) {
        if (alive.expired() || !*alive.lock()) return;
        serverContext_ = c;
        server_ = server;
        refreshStreams(c);
    });
}

void TapCapture::refreshStreams(pa_context* c) {
    std::weak_ptr<bool> alive = alive_;
    // First the sinks (their monitors and formats), then what plays on them.
    querySinks(c, [this, alive, c](std::optional<std::vector<SinkState>> sinks) {
        if (alive.expired() || !*alive.lock()) return;
        if (sinks) {
            sinks_.clear();
            for (auto& sink : *sinks) sinks_.emplace(sink.index, std::move(sink));
        }
        querySinkInputs(c, [this, alive, c,
                            listedAt = events_](std::optional<std::vector<SinkInputState>> inputs) {
            if (alive.expired() || !*alive.lock()) return;
            refreshGraph(c, std::move(inputs), listedAt);
        });
    });
}

void TapCapture::refreshGraph(pa_context* c, std::optional<std::vector<SinkInputState>> inputs,
                              uint64_t listedAt) {
    auto list = std::make_shared<std::optional<std::vector<SinkInputState>>>(std::move(inputs));
    std::weak_ptr<bool> alive = alive_;
    askGraph(c, [this, alive, list, listedAt](std::optional<SoundGraph> graph) {
        if (alive.expired() || !*alive.lock()) return;
        refreshing_ = false;
        // A graph only partly answered keeps the last one whole.
        if (graph) {
            graph_ = std::move(*graph);
            intoMicrophone_ = sinksIntoMicrophone(graph_);
        }
        if (*list) reconcile(**list, listedAt);
        if (refreshAgain_) {
            refreshAgain_ = false;
            refresh();
        }
    });
}

void TapCapture::checkGraph() {
    pa_context* c = Connection::instance().current();
    if (!c || c != serverContext_ || refreshing_) return;
    std::weak_ptr<bool> alive = alive_;
    askGraph(c, [this, alive](std::optional<SoundGraph> graph) {
        if (alive.expired() || !*alive.lock()) return;
        if (!graph) {
            graphStale_ = true;  // asked again at the next tick
            return;
        }
        // Most of these are our own streams coming and going: only a filter's change, or the
        // microphone's, is worth listing every stream again.
        const bool changed = !sameFilters(*graph, graph_);
        graph_ = std::move(*graph);
        intoMicrophone_ = sinksIntoMicrophone(graph_);
        if (changed) refresh();
    });
}

void TapCapture::askGraph(pa_context* c, std::function<void(std::optional<SoundGraph>)> answer) {
    graphStale_ = false;
    graphAskedAt_ = now();
    auto graph = std::make_shared<SoundGraph>();
    for (const auto& [_, sink] : sinks_) graph->sinks.push_back(sink);
    auto done = [graph, answer](bool complete) {
        if (!complete) return answer(std::nullopt);
        answer(std::move(*graph));
    };
    queryDefaultName(c, true, [c, graph, done](std::optional<std::string> sink) {
        graph->defaultSink = sink.value_or("");
        queryDefaultName(c, false, [c, graph, done](std::optional<std::string> source) {
            graph->defaultSource = source.value_or("");
            querySources(c, [c, graph, done](std::optional<std::vector<SourceState>> sources) {
                if (!sources) return done(false);
                graph->sources = std::move(*sources);
                querySourceOutputs(
                    c, [graph, done](std::optional<std::vector<SourceOutputState>> outputs) {
                        if (!outputs) return done(false);
                        graph->sourceOutputs = std::move(*outputs);
                        done(true);
                    });
            });
        });
    });
}

bool TapCapture::wanted(const SinkInputState& input) {
    return !isExcluded(input) && !intoMicrophone_.count(input.sink) && !passesOn(input, graph_);
}

void TapCapture::sinkInputCame(uint32_t index) {
    const uint64_t at = eventAt_[index] = ++events_;
    pa_context* c = Connection::instance().current();
    if (!c) return;
    std::weak_ptr<bool> alive = alive_;
    // One question for this input alone; the answer decides its exclusion before any stream of
    // it exists, so an excluded one is not recorded, not even its first buffer.
    querySinkInput(c, index, [this, alive, c, index, at](std::optional<SinkInputState> input) {
        if (alive.expired() || !*alive.lock()) return;
        auto it = eventAt_.find(index);
        if (it == eventAt_.end() || it->second != at) return;  // gone (or back) meanwhile
        if (!input || !wanted(*input)) return;
        auto sink = sinks_.find(input->sink);
        if (c != serverContext_ || sink == sinks_.end()) {
            // A sink (or a server) not listed yet: the full listing knows its format.
            eventAt_.erase(it);
            refresh();
            return;
        }
        ensureStream(int(index), index, sink->second);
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
    if (!Connection::instance().current()) {
        while (!streams_.empty()) dropStream(streams_.begin()->first);
        return;
    }
    // Every sink input that is not excluded, on whichever sink, on its own.
    std::vector<const SinkInputState*> mine;
    for (const auto& in : inputs)
        if (sinks_.count(in.sink) && !newerThan(in.index, listedAt) && wanted(in))
            mine.push_back(&in);
    std::vector<int> stale;
    for (const auto& [key, _] : streams_) {
        const bool wanted = std::any_of(mine.begin(), mine.end(),
                                        [key = key](auto* in) { return int(in->index) == key; });
        if (!wanted && !newerThan(uint32_t(key), listedAt)) stale.push_back(key);
    }
    for (int key : stale) dropStream(key);
    for (const auto* in : mine) ensureStream(int(in->index), in->index, sinks_.at(in->sink));
}

void TapCapture::ensureStream(int key, uint32_t sinkInput, const SinkState& sink) {
    auto it = streams_.find(key);
    const pa_sample_spec spec = specFor(sink);
    const bool sameSpec = it != streams_.end() && pa_sample_spec_equal(&it->second.spec, &spec);
    if (it != streams_.end()) {
        // A stream that still delivers is kept while its format is still the sink's: PipeWire
        // follows a sink input that moved, PulseAudio ends the stream and it is made anew below.
        if (!it->second.ended && sameSpec) return;
        const bool moved = it->second.sink != sink.index;
        if (it->second.ended && !moved) {
            // It ended while still wanted (the server dropped it, or its sink input moved back).
            if (it->second.restarts >= kMaxRestarts) return;
            ++it->second.restarts;
        } else if (moved) {
            it->second.restarts = 0;
        }
        it->second.stream.reset();
    }
    Stream& s = streams_[key];
    s.ended = false;
    s.sink = sink.index;
    s.spec = spec;
    mixer_.remove(key);

    RecordStream::Options o;
    o.name = "Corvelle";
    o.device = sink.monitorSource;
    o.spec = spec;
    o.map = sink.map;
    o.fragmentBytes = uint32_t(pa_usec_to_bytes(fragmentUs(streams_.size()), &o.spec));
    o.monitorSinkInput = sinkInput;
    s.converter = StreamConverter::make(o.spec, tap_->rate);
    if (!s.converter) {
        s.stream.reset();
        s.ended = true;
        return;
    }
    const std::size_t frameBytes = pa_frame_size(&o.spec);
    std::weak_ptr<bool> alive = alive_;
    StreamConverter* converter = s.converter.get();
    s.stream = RecordStream::open(
        Connection::instance().current(), o,
        [this, key, converter, frameBytes](const void* data, std::size_t bytes, bool last) {
            const int64_t at = int64_t(now());
            bool pushed = false;
            converter->push(static_cast<const float*>(data), bytes / frameBytes,
                            [&](const float* samples, std::size_t frames) {
                                pushed = true;
                                mixer_.push(key, samples, frames, at, last);
                            });
            // Nothing out of the resampler yet still counts as a stream that delivers.
            if (!pushed) mixer_.push(key, nullptr, 0, at, last);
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

pa_sample_spec TapCapture::specFor(const SinkState& sink) const {
    // The sink's own rate, channels and their order: PulseAudio converts nothing, and never
    // re-clocks an idle sink to a rate we asked. Only the sample type may differ (losslessly).
    // PipeWire runs every node at its graph's rate and names a sink's own rate only for its
    // adapter: asking that would add a conversion of its own (from 48 kHz to an 8 kHz sink's
    // rate and our libsoxr back up, 0.17 dB low at 3 kHz), so there the stream asks the graph's.
    uint32_t rate = sink.spec.rate;
    if (server_ && server_->pipeWire && pa_sample_rate_valid(server_->spec.rate))
        rate = server_->spec.rate;
    return pa_sample_spec{PA_SAMPLE_FLOAT32LE, rate, sink.spec.channels};
}

void TapCapture::dropStream(int key) {
    streams_.erase(key);
    mixer_.remove(key);
}

}  // namespace cv::pulse
