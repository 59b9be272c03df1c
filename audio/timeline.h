#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "audio/frame_sink.h"

namespace cv {

// The one capture clock that 'S' and 'M' both follow: from start(), each stream's sample count
// is the time elapsed on the clock × 16000, whatever its device does. It is the only place that
// decides about time: a stream that gets nothing (a device starting, a rebuild, a server that is
// gone, a dropped stream) is filled with silence, a chunk that lands late gets silence in front
// of it, and a stream that runs ahead of the clock is trimmed. A stream is filled from start()
// until its source ends it.
class Timeline : public FrameSink {
  public:
    // Microseconds of a monotonic clock; tests pass their own.
    using Clock = std::function<int64_t()>;
    static int64_t steadyMicros();

    // How far ahead of the clock a chunk may end before its oldest samples are cut.
    static constexpr int64_t kEarlyUs = 4'000;
    // A stream whose every chunk of this long a stretch ended more than kEarlyUs behind the
    // clock is late for good (a device slower than the clock, or one that lost a little time
    // without going quiet for long enough to be filled): silence makes up the least of those
    // lags. A chunk that merely comes late is not late for good: the next ones catch up.
    static constexpr int64_t kDriftWindowUs = 1'000'000;
    // A stream is filled once it lags its usual chunk by this much more...
    static constexpr int64_t kQuietUs = 50'000;
    // ...up to this much more than its usual chunk behind the clock, so that the first chunk of
    // the device that comes back fits in front of the clock without losing anything.
    static constexpr int64_t kFillBehindUs = 30'000;
    // How often the ticker looks at most while a stream is being filled. While both flow it
    // sleeps until the first moment one could need filling, up to kLongestSleepUs.
    static constexpr int64_t kTickUs = 20'000;
    static constexpr int64_t kLongestSleepUs = 100'000;

    explicit Timeline(std::shared_ptr<FrameSink> next, Clock clock = steadyMicros);
    ~Timeline() override;
    Timeline(const Timeline&) = delete;
    Timeline& operator=(const Timeline&) = delete;

    // The clock's zero: both streams count from here. Call before any source delivers.
    void start();
    // A thread of its own calls tick() whenever a stream may have to be filled (every kTickUs
    // while one is), until the timeline is destroyed.
    void startTicking();

    void put(uint8_t kind, const float* samples, std::size_t count) override;
    void end(uint8_t kind) override;
    // Fills silence into each stream that has lagged too far.
    void tick();

    // Samples passed on for `kind` so far (silence included).
    uint64_t position(uint8_t kind) const;

  private:
    struct Stream {
        uint64_t position = 0;
        // False at the start and after a fill: the next chunk is placed to end at the clock.
        bool anchored = false;
        bool ended = false;
        int64_t chunkUs = 20'000;  // the usual chunk, a slowly decaying maximum
        int64_t windowStart = 0;   // clock samples where the current drift window began
        int64_t leastLag = 0;      // the least lag of a chunk in that window
    };
    Stream& stream(uint8_t kind) { return kind == 'M' ? m_ : s_; }
    int64_t clockSamples() const;
    // With mutex_ held: how long the ticker may sleep before a stream could need filling.
    int64_t untilDueUs() const;
    void silence(uint8_t kind, uint64_t count);

    std::shared_ptr<FrameSink> next_;
    Clock clock_;
    mutable std::mutex mutex_;
    bool started_ = false;
    int64_t startUs_ = 0;
    Stream s_, m_;

    std::condition_variable stopTicking_;
    bool stopping_ = false;
    std::thread ticker_;
};

}  // namespace cv
