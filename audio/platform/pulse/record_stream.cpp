#include "audio/platform/pulse/record_stream.h"

#include <algorithm>

#include "audio/platform/pulse/connection.h"

namespace cv::pulse {

std::unique_ptr<RecordStream> RecordStream::open(pa_context* context, const Options& o, Data data,
                                                 Ended ended) {
    if (!context || !pa_sample_spec_valid(&o.spec)) return nullptr;
    pa_channel_map map = o.map;
    if (map.channels == 0 || map.channels != o.spec.channels || !pa_channel_map_valid(&map))
        pa_channel_map_init_auto(&map, o.spec.channels, PA_CHANNEL_MAP_DEFAULT);
    pa_stream* s = pa_stream_new(context, o.name.c_str(), &o.spec, &map);
    if (!s) return nullptr;
    std::unique_ptr<RecordStream> stream(new RecordStream(s, std::move(data), std::move(ended)));
    if (o.monitorSinkInput != PA_INVALID_INDEX &&
        pa_stream_set_monitor_stream(s, o.monitorSinkInput) < 0)
        return nullptr;
    pa_buffer_attr attr;
    attr.maxlength = uint32_t(-1);
    attr.tlength = uint32_t(-1);
    attr.prebuf = uint32_t(-1);
    attr.minreq = uint32_t(-1);
    attr.fragsize = o.fragmentBytes ? o.fragmentBytes : uint32_t(-1);
    const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(s, o.device.empty() ? nullptr : o.device.c_str(), &attr, flags) <
        0)
        return nullptr;
    return stream;
}

RecordStream::RecordStream(pa_stream* stream, Data data, Ended ended)
    : stream_(stream), data_(std::move(data)), ended_(std::move(ended)) {
    pa_stream_set_read_callback(stream_, &RecordStream::onRead, this);
    pa_stream_set_state_callback(stream_, &RecordStream::onState, this);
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
    const pa_stream_state_t state = pa_stream_get_state(stream_);
    if (state == PA_STREAM_CREATING) {
        pa_stream_set_state_callback(stream_, &disconnectOnceMade, nullptr);
        return;
    }
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(state)) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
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
    // As much as the server said is there: one more look to find nothing would be another call.
    while (readable > 0) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
        readable -= std::min(bytes, readable);
        rs->data_(data, bytes, readable == 0);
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
