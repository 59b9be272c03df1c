#pragma once

#include <pulse/pulseaudio.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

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
        uint32_t monitorSinkInput = PA_INVALID_INDEX;  // record only this sink input
    };
    // Bytes as delivered; data is null for a hole (the gap is that many bytes of silence).
    // `last` marks the last piece the server had delivered by now, so that a receiver can hand
    // on everything of one wake-up at once.
    using Data = std::function<void(const void* data, std::size_t bytes, bool last)>;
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
    RecordStream(pa_stream* stream, Data data, Ended ended);
    static void onRead(pa_stream* s, std::size_t, void* self);
    static void onState(pa_stream* s, void* self);

    pa_stream* stream_;
    Data data_;
    Ended ended_;
};

}  // namespace cv::pulse
