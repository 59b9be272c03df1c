#pragma once

#include <pulse/pulseaudio.h>

#include <map>
#include <memory>
#include <optional>
#include <set>

#include "audio/platform/pulse/mixer.h"
#include "audio/platform/pulse/process_tap.h"
#include "audio/platform/pulse/record_stream.h"
#include "audio/platform/pulse/server_queries.h"
#include "audio/platform/pulse/stream_converter.h"

// The capture behind a tap's running aggregate devices: what every sink plays, minus the sink
// inputs of the tap's excluded processes and their descendants. Every other sink input, on
// whichever sink, is recorded on its own monitor stream at that sink's own rate and channels,
// converted to the tap's format (`StreamConverter`), and the mixer sums them, following sink
// inputs as they come, move between sinks and go, and sinks as they come and go. The default
// sink means nothing here: a meeting program on a headset is recorded while the speakers stay
// the default.
// The sink's own monitor is never used: it would carry an excluded stream from its first buffer
// until a switch could take it out, and every switch between it and per-input streams would
// break the waveform. Where the streams give nothing (a monitor stream can take a while to
// deliver, or nothing plays), nothing comes out: the capture timeline fills silence.
// Lives on the loop thread: made, used and destroyed with the loop locked.
namespace cv::pulse {

class TapCapture {
  public:
    // `output` gets pieces of about 20 ms in the tap's format on the loop thread.
    TapCapture(std::shared_ptr<const Tap> tap, Mixer::Output output);
    ~TapCapture();
    TapCapture(const TapCapture&) = delete;
    TapCapture& operator=(const TapCapture&) = delete;

  private:
    struct Stream {
        std::unique_ptr<RecordStream> stream;
        std::unique_ptr<StreamConverter> converter;
        uint32_t sink = PA_INVALID_INDEX;  // whose monitor it records
        pa_sample_spec spec{};             // that sink's, when the stream was made
        bool ended = false;
        int restarts = 0;
    };

    void refresh();
    void refreshStreams(pa_context* c);
    // What a monitor stream of the sink asks for: the sink's own format, at the graph's rate on
    // PipeWire.
    pa_sample_spec specFor(const SinkState& sink) const;
    // A sink input that came or went, handled at once by its index: the first moments of a new
    // player are its own sound, and a stream gone must not hold the others back.
    void sinkInputCame(uint32_t index);
    void sinkInputWent(uint32_t index);
    // `listedAt` is the count of sink-input events when the list was asked for: inputs that came
    // or went since are left to the events.
    void reconcile(const std::vector<SinkInputState>& inputs, uint64_t listedAt);
    bool newerThan(uint32_t index, uint64_t listedAt) const;
    void ensureStream(int key, uint32_t sinkInput, const SinkState& sink);
    void dropStream(int key);
    bool isExcluded(const SinkInputState& input);
    static void onTimer(pa_mainloop_api* api, pa_time_event* e, const timeval*, void* self);

    std::shared_ptr<const Tap> tap_;
    // The server of the context last asked, and what it said.
    pa_context* serverContext_ = nullptr;
    std::optional<ServerState> server_;
    // The sinks of the last refresh, by index.
    std::map<uint32_t, SinkState> sinks_;
    Mixer mixer_;
    std::map<int, Stream> streams_;
    pa_time_event* timer_ = nullptr;
    int observer_ = 0;
    bool refreshing_ = false;
    bool refreshAgain_ = false;
    // Sink inputs found excluded stay so while they live, also once their process has ended.
    std::set<uint32_t> excludedInputs_;
    // Sink-input events so far, and for each input handled by its event the count at that event.
    uint64_t events_ = 0;
    std::map<uint32_t, uint64_t> eventAt_;
    // Answers of queries still in flight check this before touching the object.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace cv::pulse
