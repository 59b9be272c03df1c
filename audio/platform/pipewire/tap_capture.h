#pragma once

#include <pipewire/pipewire.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "audio/platform/pipewire/capture_stream.h"
#include "audio/platform/pipewire/exclusion.h"
#include "audio/platform/pipewire/process_tap.h"
#include "audio/platform/pulse/mixer.h"
#include "audio/platform/pulse/stream_converter.h"

// The capture behind a tap's running aggregate devices on PipeWire: every played stream
// (Stream/Output/Audio) whose client's sound does not count to the tap's excluded family, each
// recorded on a capture stream of its own node at that node's own format, converted to the tap's
// 16 kHz mono and summed. It follows the graph: a node that comes is recorded once its client's
// info has told what it states (so that an excluded one is not recorded even for a moment), one
// that goes leaves at once with what it held still mixed. The sinks mean nothing here: whatever
// a player plays to is heard.
//
// The conversion and the mixing run on PipeWire's data thread, where each stream's buffer comes,
// with no hop; the output too. The mixer and the converters are the pulse path's own (plain
// code, no libpulse call), so that both paths sum and convert alike.
// Made, changed and destroyed on the loop's side with the loop locked.
namespace cv::pipewire {

class TapCapture {
  public:
    // Gets pieces of about 20 ms in the tap's format, on the data thread (or, once streams went
    // quiet, on the loop thread); calls never overlap.
    using Output = std::function<void(std::vector<float> samples)>;

    TapCapture(std::shared_ptr<const Tap> tap, Output output);
    ~TapCapture();
    TapCapture(const TapCapture&) = delete;
    TapCapture& operator=(const TapCapture&) = delete;

  private:
    struct Stream {
        std::unique_ptr<CaptureStream> stream;
        uint64_t serial = 0;
        bool ended = false;
        int restarts = 0;
    };
    // A stream's converter, made on the data thread for the format its buffers come in.
    struct Converter {
        std::unique_ptr<pulse::StreamConverter> converter;
        uint32_t rate = 0;
        uint32_t channels = 0;
    };

    void reconcile();
    void open(uint32_t node, uint64_t serial);
    // `finished`: the node went, and what it gave still goes out; else it is forgotten.
    void drop(uint32_t node, bool finished);
    void onData(uint32_t node, const float* samples, uint32_t frames, uint32_t channels,
                uint32_t rate);
    static void onTimer(void* self, uint64_t expirations);

    std::shared_ptr<const Tap> tap_;
    Exclusion exclusion_;
    // The mixer and the converters, between the data thread and the loop's side.
    std::mutex mix_;
    pulse::Mixer mixer_;
    std::map<uint32_t, Converter> converters_;
    // Loop side only.
    std::map<uint32_t, Stream> streams_;  // by node id
    std::set<uint32_t> excluded_;         // nodes found excluded stay so while they live
    bool anyEnded_ = false;
    int observer_ = 0;
    spa_source* timer_ = nullptr;
};

}  // namespace cv::pipewire
