#pragma once

#include <pulse/pulseaudio.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "audio/platform/av.h"

// One record stream on the server, connected the way every capture of ours must be: the
// fragment size set with PA_STREAM_ADJUST_LATENCY (left unset, some servers deliver seconds at a
// time), and PA_STREAM_DONT_MOVE (otherwise the server moves a stream whose device went away
// onto another device, such as the microphone). Made, used and destroyed on the loop thread or
// with the loop locked.
namespace cv::pulse {

class RecordStream {
  public:
    struct Options {
        std::string name;
        std::string device;  // a source name; a sink's monitor source for a tap
        pa_sample_spec spec{};
        pa_channel_map map{};  // channels 0: the default map of the spec
        uint32_t fragmentBytes = 0;
        // What the server may keep for us when we do not read (a stalled process): more is
        // dropped there, so that a stall never hands on old sound as new. 0: the server's own.
        uint32_t maxBytes = 0;
        uint32_t monitorSinkInput = PA_INVALID_INDEX;  // record only this sink input
    };
    // Bytes as delivered; data is null for a hole (the gap is that many bytes of silence).
    // `last` marks the last piece the server had delivered by now, so that a receiver can hand
    // on everything of one wake-up at once. `capturedUs` is when the piece's first frame was
    // captured (pa_rtclock microseconds), from the server's last timing report on the stream,
    // or av::AudioTime::kNone before the first one.
    using Data =
        std::function<void(const void* data, std::size_t bytes, bool last, int64_t capturedUs)>;
    // The stream failed or the server ended it (not called for our own disconnect).
    using Ended = std::function<void()>;

    // Null when the stream cannot be made or connected.
    static std::unique_ptr<RecordStream> open(pa_context* context, const Options& options,
                                              Data data, Ended ended);
    ~RecordStream();
    RecordStream(const RecordStream&) = delete;
    RecordStream& operator=(const RecordStream&) = delete;

    bool ready() const;
    // Ready, or failed for good: connecting is over.
    bool settled() const;
    // Hands over what the server has delivered but we have not read yet.
    void readPending();

  private:
    RecordStream(pa_stream* stream, const pa_sample_spec& spec, int64_t maxAgeUs, Data data,
                 Ended ended);
    static void onRead(pa_stream* s, std::size_t, void* self);
    static void onState(pa_stream* s, void* self);
    static void onTiming(pa_stream* s, void* self);
    // The duration of so many bytes of the stream.
    int64_t usOf(int64_t bytes) const;

    pa_stream* stream_;
    std::size_t frameBytes_;
    double rate_;
    // The oldest that data can be when we read it: what the server keeps for us, and some.
    int64_t maxAgeUs_;
    int64_t readBytes_ = 0;  // everything handed over so far, holes included
    // From the last timing report: the server's write index and when the byte there was
    // captured. Reports come every few ms at first, then every second or so.
    int64_t reportIndex_ = 0;
    int64_t reportUs_ = av::AudioTime::kNone;
    int64_t askedUs_ = 0;    // when a report was last asked for
    int64_t waitingUs_ = 0;  // since when data waits for a fresh report; 0: none waits
    Data data_;
    Ended ended_;
};

}  // namespace cv::pulse
