#include "audio/platform/pulse/record_stream.h"

#include <algorithm>

#include "audio/platform/pulse/connection.h"

namespace cv::pulse {

namespace {

// How far a report may put what we read into the future (the clocks' rounding) before it counts
// as stale.
constexpr int64_t kReportSlackUs = 5'000;
constexpr int64_t kReportEveryUs = 100'000;
constexpr int64_t kReportWaitUs = 50'000;

}  // namespace

std::unique_ptr<RecordStream> RecordStream::open(pa_context* context, const Options& o, Data data,
                                                 Ended ended) {
    if (!context || !pa_sample_spec_valid(&o.spec)) return nullptr;
    pa_channel_map map = o.map;
    if (map.channels == 0 || map.channels != o.spec.channels || !pa_channel_map_valid(&map))
        pa_channel_map_init_auto(&map, o.spec.channels, PA_CHANNEL_MAP_DEFAULT);
    pa_stream* s = pa_stream_new(context, o.name.c_str(), &o.spec, &map);
    if (!s) return nullptr;
    // What the server keeps, 2 s where it decides, and 100 ms for our own loop to come round.
    const int64_t maxAgeUs =
        (o.maxBytes ? int64_t(pa_bytes_to_usec(o.maxBytes, &o.spec)) : 2'000'000) + 100'000;
    std::unique_ptr<RecordStream> stream(
        new RecordStream(s, o.spec, maxAgeUs, std::move(data), std::move(ended)));
    if (o.monitorSinkInput != PA_INVALID_INDEX &&
        pa_stream_set_monitor_stream(s, o.monitorSinkInput) < 0)
        return nullptr;
    pa_buffer_attr attr;
    attr.maxlength = o.maxBytes ? o.maxBytes : uint32_t(-1);
    attr.tlength = uint32_t(-1);
    attr.prebuf = uint32_t(-1);
    attr.minreq = uint32_t(-1);
    attr.fragsize = o.fragmentBytes ? o.fragmentBytes : uint32_t(-1);
    // Timing reports from the server tell when the data of every read was captured. Not
    // interpolated: libpulse's interpolation takes a second to settle, and a report's own
    // instant is all that is needed.
    const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                         PA_STREAM_AUTO_TIMING_UPDATE);
    if (pa_stream_connect_record(s, o.device.empty() ? nullptr : o.device.c_str(), &attr, flags) <
        0)
        return nullptr;
    return stream;
}

RecordStream::RecordStream(pa_stream* stream, const pa_sample_spec& spec, int64_t maxAgeUs,
                           Data data, Ended ended)
    : stream_(stream),
      frameBytes_(pa_frame_size(&spec)),
      rate_(spec.rate),
      maxAgeUs_(maxAgeUs),
      data_(std::move(data)),
      ended_(std::move(ended)) {
    pa_stream_set_read_callback(stream_, &RecordStream::onRead, this);
    pa_stream_set_state_callback(stream_, &RecordStream::onState, this);
    pa_stream_set_latency_update_callback(stream_, &RecordStream::onTiming, this);
}

void RecordStream::onTiming(pa_stream* s, void* self) {
    auto* rs = static_cast<RecordStream*>(self);
    const pa_timing_info* t = pa_stream_get_timing_info(s);
    if (!t || t->write_index_corrupt) return;
    // The byte at the write index had just come from the source when the report was current,
    // source_usec after it was captured. A monitor's sound counts as captured when it was
    // rendered: the sink latency a monitor reports (the time until it is heard) swings by a
    // second on an idle null sink, and both streams are on the same side of it.
    const int64_t reportNow = int64_t(pa_rtclock_now()) - int64_t(pa_timeval_age(&t->timestamp));
    const int64_t reported = reportNow - int64_t(t->source_usec);
    rs->reportIndex_ = t->write_index;
    rs->reportUs_ = reported;
    if (rs->waitingUs_ != 0) rs->readPending();
}

namespace {

// A stream the server is still making cannot be disconnected yet (libpulse refuses), and once
// made it would run on the server for nobody until we leave. It keeps our reference until the
// server has answered, and is disconnected then.
void disconnectOnceMade(pa_stream* s, void*) {
    const pa_stream_state_t state = pa_stream_get_state(s);
    if (state == PA_STREAM_READY) {
        pa_stream_disconnect(s);
    } else if (!PA_STREAM_IS_GOOD(state)) {
        pa_stream_set_state_callback(s, nullptr, nullptr);
        pa_stream_unref(s);
    }
}

}  // namespace

RecordStream::~RecordStream() {
    Connection::Lock lock;
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_latency_update_callback(stream_, nullptr, nullptr);
    const pa_stream_state_t state = pa_stream_get_state(stream_);
    if (state == PA_STREAM_CREATING) {
        pa_stream_set_state_callback(stream_, &disconnectOnceMade, nullptr);
        return;
    }
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(state)) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
}

int64_t RecordStream::usOf(int64_t bytes) const {
    return int64_t(double(bytes / int64_t(frameBytes_)) * 1e6 / rate_);
}

bool RecordStream::ready() const {
    return pa_stream_get_state(stream_) == PA_STREAM_READY;
}

bool RecordStream::settled() const {
    return pa_stream_get_state(stream_) != PA_STREAM_CREATING &&
           pa_stream_get_state(stream_) != PA_STREAM_UNCONNECTED;
}

void RecordStream::readPending() {
    if (!ready()) return;
    const std::size_t readable = pa_stream_readable_size(stream_);
    if (readable != std::size_t(-1) && readable > 0) onRead(stream_, readable, this);
}

void RecordStream::onRead(pa_stream* s, std::size_t readable, void* self) {
    auto* rs = static_cast<RecordStream*>(self);
    // When what is there now was captured, by the last report. A report from before the source
    // last paused (it starts late, it went idle) tells nothing of what came after: a fresh one
    // is asked for, and the data waits for it (a round trip), or kReportWaitUs at most, after
    // which it is taken as just come.
    const int64_t now = int64_t(pa_rtclock_now());
    const int64_t end = rs->readBytes_ + int64_t(readable);
    const int64_t endUs = rs->reportUs_ - rs->usOf(rs->reportIndex_ - end);
    const bool stale = rs->reportUs_ == av::AudioTime::kNone || endUs > now + kReportSlackUs ||
                       endUs < now - rs->maxAgeUs_;
    // A source delivers in bursts of its own: counted forward from a report a second old, its
    // data can be off by many milliseconds, so a report is asked for every kReportEveryUs.
    const bool ask = stale ? rs->waitingUs_ == 0 : now - rs->askedUs_ >= kReportEveryUs;
    if (ask) {
        rs->askedUs_ = now;
        if (pa_operation* o = pa_stream_update_timing_info(s, nullptr, nullptr))
            pa_operation_unref(o);
    }
    if (stale) {
        if (rs->waitingUs_ == 0) rs->waitingUs_ = now;
        if (now - rs->waitingUs_ < kReportWaitUs) return;  // onTiming reads it
        rs->reportIndex_ = end;
        rs->reportUs_ = now;
    }
    rs->waitingUs_ = 0;
    // As much as the server said is there: one more look to find nothing would be another call.
    while (readable > 0) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
        readable -= std::min(bytes, readable);
        const int64_t captured = rs->reportUs_ - rs->usOf(rs->reportIndex_ - rs->readBytes_);
        rs->readBytes_ += int64_t(bytes);
        rs->data_(data, bytes, readable == 0, captured);
        pa_stream_drop(s);
    }
}

void RecordStream::onState(pa_stream* s, void* self) {
    auto* rs = static_cast<RecordStream*>(self);
    const pa_stream_state_t state = pa_stream_get_state(s);
    Connection::instance().wake();  // someone may wait for the stream to settle
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
        pa_stream_set_state_callback(s, nullptr, nullptr);
        // The owner may destroy this object from inside: call a copy.
        Ended ended = rs->ended_;
        if (ended) ended();
    }
}

}  // namespace cv::pulse
