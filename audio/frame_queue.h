#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/frame_sink.h"
#include "audio/nonblocking_out.h"

namespace cv {

// Frames on their way to standard output. The thread that puts a frame writes it at once, without
// waiting (no hand-off to another thread on the way out); what does not fit in the output now is
// left to a writer thread of our own, so no audio thread ever waits for the parent. Frames that
// come faster than a write per frame is worth (a burst) go out together in one write. While the
// parent does not read, frames are kept; both streams share one bound, and past it the same number
// of the oldest samples leaves each, so they stay aligned. The room is set aside (and touched) at
// creation: memory stays flat through a stall. A frame goes out whole, exactly as it was put; one
// write may carry several.
class FrameQueue : public FrameSink {
  public:
    // 40 s of each stream: more than the 30 s a host may stall without losing anything.
    static constexpr std::size_t kBoundSamples = 40 * 16000;
    // A put writes at once while it has credit: a write costs kWriteCostUs of it, time earns it
    // back, up to kCreditUs. Capture puts some 150 frames a second and never runs out; frames
    // that come faster wait for the next put with credit, which writes them all in one go, or
    // for the writer, kLookUs later, when no such put comes.
    static constexpr int64_t kWriteCostUs = 500;
    static constexpr int64_t kCreditUs = 8 * kWriteCostUs;
    static constexpr int64_t kLookUs = 2 * kWriteCostUs;
    // What the writer takes out of the rings for one write.
    static constexpr std::size_t kBatchBytes = 64 * 1024;

    explicit FrameQueue(std::size_t boundSamples = kBoundSamples);
    // Waits for the writer; a writer stuck on a parent that stopped reading would never return,
    // which is why the program ends with _exit instead.
    ~FrameQueue() override;
    FrameQueue(const FrameQueue&) = delete;
    FrameQueue& operator=(const FrameQueue&) = delete;

    // Keeps a frame of 'S' or 'M' (others are ignored) and writes what is kept when it may;
    // never waits for the output or the writer.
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
    // With mutex_ held, after a put or open(): writes what is kept from this thread if that is
    // its turn, else hands it to the writer. True when the writer must be woken.
    bool writeOrHandOver(bool spendCredit);
    bool takeCredit();
    // Writes kept frames without waiting; false when some did not fit (the rest of a frame cut
    // short is then in unsent_).
    bool writeKept();
    // Takes the oldest frame out of its ring, appending it (header and samples) to `bytes`
    // when given.
    void takeFront(std::vector<unsigned char>* bytes);
    void writeLoop();

    const std::size_t bound_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    Ring s_, m_;
    std::deque<Record> records_;  // in the order they were put
    bool open_ = false;
    bool stopping_ = false;
    // The writer thread writes (the output was full, or cannot be written without waiting);
    // puts only keep.
    bool writerOwns_ = false;
    // Frames wait for credit: the writer looks again kLookUs after it was woken for them.
    bool writerLooks_ = false;
    int64_t credit_ = kCreditUs;
    int64_t creditAt_ = 0;
    std::unique_ptr<NonBlockingOut> direct_;  // set by open()
    std::vector<unsigned char> unsent_;       // the rest of a frame a write cut short
    uint64_t dropped_ = 0;
    std::thread writer_;
};

}  // namespace cv
