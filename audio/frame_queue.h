#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/frame_sink.h"

namespace cv {

// Frames on their way to standard output, written by one thread of their own, so no audio
// thread ever waits for the parent. While the parent does not read, frames are kept; both
// streams share one bound, and past it the same number of the oldest samples leaves each, so
// they stay aligned. The room is set aside (and touched) at creation: memory stays flat through
// a stall. A frame goes out whole, in one writev, exactly as it was put.
class FrameQueue : public FrameSink {
  public:
    // 40 s of each stream: more than the 30 s a host may stall without losing anything.
    static constexpr std::size_t kBoundSamples = 40 * 16000;

    explicit FrameQueue(std::size_t boundSamples = kBoundSamples);
    // Waits for the writer; a writer stuck on a parent that stopped reading would never return,
    // which is why the program ends with _exit instead.
    ~FrameQueue() override;
    FrameQueue(const FrameQueue&) = delete;
    FrameQueue& operator=(const FrameQueue&) = delete;

    // Keeps a frame of 'S' or 'M' (others are ignored); never waits for the writer.
    void put(uint8_t kind, const float* samples, std::size_t count) override;
    // From now on frames are written (until then they are only kept).
    void open();
    // Samples dropped from each stream because the bound was reached.
    uint64_t droppedPerStream() const;
    // Samples kept and not yet handed to the writer, per kind.
    std::size_t pending(uint8_t kind) const;

  private:
    struct Ring {
        std::vector<float> data;
        std::size_t head = 0;  // oldest kept sample
        std::size_t size = 0;
        std::size_t owed = 0;  // still to drop from what comes next
    };
    struct Record {
        uint8_t kind;
        uint32_t count;
    };

    Ring& ring(uint8_t kind) { return kind == 'M' ? m_ : s_; }
    const Ring& ring(uint8_t kind) const { return kind == 'M' ? m_ : s_; }
    // Drops the oldest `n` samples of both streams (what one has not yet, it owes).
    void dropSpan(std::size_t n);
    void dropFront(uint8_t kind, std::size_t n);
    void writeLoop();

    const std::size_t bound_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    Ring s_, m_;
    std::deque<Record> records_;  // in the order they were put
    bool open_ = false;
    bool stopping_ = false;
    uint64_t dropped_ = 0;
    std::thread writer_;
};

}  // namespace cv
