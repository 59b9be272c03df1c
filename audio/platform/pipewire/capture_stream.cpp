/*
 * Captures audio from one PipeWire node: open() connects an input stream to the node with the
 * given serial, onParam stores the negotiated rate and channels, and onProcess hands the samples
 * on together with them. States and formats arrive on the loop thread but samples on the data
 * thread, so the format crosses between them in atomics. State and format changes also wake
 * Connection::waitUntil, where a caller may be sleeping until the stream runs.
 */
#include "audio/platform/pipewire/capture_stream.h"

#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <string>

#include "audio/platform/pipewire/connection.h"

namespace cv::pipewire {

std::unique_ptr<CaptureStream> CaptureStream::open(pw_core* core, const Options& options, Data data,
                                                   Ended ended) {
    if (!core || options.targetSerial == 0) return nullptr;
    const std::string target = std::to_string(options.targetSerial);
    const std::string latency =
        std::to_string(options.latencyFrames) + "/" + std::to_string(options.latencyRate);
    // pw_stream_new takes ownership of these properties, so they are not freed here, not even when
    // it fails.
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_TARGET_OBJECT,
        target.c_str(), PW_KEY_NODE_LATENCY, latency.c_str(),
        // Never moved to another node when this one goes: a stream whose player ended is
        // remade for the next, not carried over to the microphone.
        PW_KEY_NODE_DONT_RECONNECT, "true", nullptr);
    std::unique_ptr<CaptureStream> s(new CaptureStream(std::move(data), std::move(ended)));
    s->stream_ = pw_stream_new(core, options.name.c_str(), props);
    if (!s->stream_) return nullptr;
    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = &CaptureStream::onState;
        e.param_changed = &CaptureStream::onParam;
        e.process = &CaptureStream::onProcess;
        return e;
    }();
    pw_stream_add_listener(s->stream_, &s->hook_, &events, s.get());

    // Float32, interleaved; rate and channels left open, so the node's own are taken.
    uint8_t buffer[256];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = options.rate;
    const spa_pod* params[] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
    const auto flags = pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                       PW_STREAM_FLAG_RT_PROCESS);
    // When this fails, s goes out of scope and its destructor removes the hook and destroys the
    // stream.
    if (pw_stream_connect(s->stream_, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1) < 0)
        return nullptr;
    return s;
}

CaptureStream::~CaptureStream() {
    if (!stream_) return;
    // Removed first, because destroying the stream changes its state, and onState would then
    // report to ended_ an end that the owner itself asked for.
    spa_hook_remove(&hook_);
    // Disconnecting waits for the data thread to leave the process callback.
    pw_stream_destroy(stream_);
}

void CaptureStream::onState(void* self, pw_stream_state, pw_stream_state state, const char*) {
    auto* s = static_cast<CaptureStream*>(self);
    s->state_ = state;
    if (state == PW_STREAM_STATE_STREAMING) s->wasStreaming_ = true;
    Connection::instance().wake();
    const bool over = state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED;
    // An error may be followed by the unconnected state; endedTold_ keeps the second from being
    // told again.
    if (over && !s->endedTold_ && s->ended_) {
        s->endedTold_ = true;
        s->ended_();
    }
}

void CaptureStream::onParam(void* self, uint32_t id, const spa_pod* param) {
    auto* s = static_cast<CaptureStream*>(self);
    // A null param means that the format was cleared; the last known rate and channels then stay.
    if (!param || id != SPA_PARAM_Format) return;
    spa_audio_info_raw info{};
    if (spa_format_audio_raw_parse(param, &info) < 0) return;
    if (info.format != SPA_AUDIO_FORMAT_F32) return;
    s->channels_.store(info.channels, std::memory_order_relaxed);
    s->rate_.store(info.rate, std::memory_order_relaxed);
    // Someone may wait for the format (a microphone's outputFormat).
    Connection::instance().wake();
    if (s->formatChanged_) s->formatChanged_();
}

void CaptureStream::onProcess(void* self) {
    auto* s = static_cast<CaptureStream*>(self);
    pw_buffer* b = pw_stream_dequeue_buffer(s->stream_);
    if (!b) return;
    const spa_buffer* buf = b->buffer;
    const uint32_t channels = s->channels_.load(std::memory_order_relaxed);
    const uint32_t rate = s->rate_.load(std::memory_order_relaxed);
    // Channels are 0 until onParam has stored a format, and the frame count below divides by them.
    if (buf->n_datas > 0 && buf->datas[0].data && buf->datas[0].chunk && channels > 0 && s->data_) {
        const spa_data& d = buf->datas[0];
        // Offset and size are held within the mapped area: with maxsize 8192, offset 512 and size
        // 8192, size becomes 7680, which is 960 frames of stereo float32 (7680 / 8). A remainder
        // shorter than one frame is dropped.
        const uint32_t offset = std::min(d.chunk->offset, d.maxsize);
        const uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
        const uint32_t frames = size / (channels * uint32_t(sizeof(float)));
        if (frames > 0)
            s->data_(reinterpret_cast<const float*>(static_cast<const uint8_t*>(d.data) + offset),
                     frames, channels, rate);
    }
    // Given back even when nothing was delivered; a buffer kept here would be missing from the
    // stream's pool.
    pw_stream_queue_buffer(s->stream_, b);
}

}  // namespace cv::pipewire
