#pragma once

#include <pipewire/pipewire.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// One capture stream on the connection's core: the node of a given serial (a device or another
// client's played stream), float32 at that node's own rate and channels (none is asked for, so
// the server converts nothing), about `latencyFrames` a cycle. The data come on PipeWire's data
// thread (PW_STREAM_FLAG_RT_PROCESS), straight from the mapped buffer, with no hop.
namespace cv::pipewire {

class CaptureStream {
  public:
    struct Options {
        std::string name = "cvaudio";
        uint64_t targetSerial = 0;
        // 0: the node's own, as the graph runs it; else this rate, converted by the stream.
        uint32_t rate = 0;
        // The cycle asked for, as a fraction of the node's rate ("960/48000": 20 ms).
        uint32_t latencyFrames = 960;
        uint32_t latencyRate = 48000;
    };
    // Interleaved float32 frames at `rate` with `channels`, valid for the call only. On the data
    // thread: it must not wait.
    using Data = std::function<void(const float* samples, uint32_t frames, uint32_t channels,
                                    uint32_t rate)>;
    // On the loop thread, once, when the server ends the stream or it fails.
    using Ended = std::function<void()>;

    // Lock held. Null when the stream cannot even be made.
    static std::unique_ptr<CaptureStream> open(pw_core* core, const Options& options, Data data,
                                               Ended ended);
    // Lock held: the data thread is done with the stream when this returns.
    ~CaptureStream();
    CaptureStream(const CaptureStream&) = delete;
    CaptureStream& operator=(const CaptureStream&) = delete;

    // Lock held: the server has linked the stream and it runs, or it failed.
    bool streaming() const { return state_ == PW_STREAM_STATE_STREAMING; }
    bool failed() const {
        return state_ == PW_STREAM_STATE_ERROR || state_ == PW_STREAM_STATE_UNCONNECTED;
    }
    // The format the stream runs at; 0 until negotiated.
    uint32_t rate() const { return rate_.load(std::memory_order_relaxed); }
    uint32_t channels() const { return channels_.load(std::memory_order_relaxed); }
    // Lock held: called on the loop thread each time the format is negotiated (again).
    void onFormat(std::function<void()> changed) { formatChanged_ = std::move(changed); }

  private:
    CaptureStream(Data data, Ended ended) : data_(std::move(data)), ended_(std::move(ended)) {}
    static void onState(void* self, pw_stream_state old, pw_stream_state state, const char* error);
    static void onParam(void* self, uint32_t id, const spa_pod* param);
    static void onProcess(void* self);

    Data data_;
    Ended ended_;
    std::function<void()> formatChanged_;
    pw_stream* stream_ = nullptr;
    spa_hook hook_{};
    pw_stream_state state_ = PW_STREAM_STATE_CONNECTING;
    bool wasStreaming_ = false;
    bool endedTold_ = false;
    std::atomic<uint32_t> rate_{0};
    std::atomic<uint32_t> channels_{0};
};

}  // namespace cv::pipewire
