#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/frame_sink.h"
#include "audio/rate_slew.h"

namespace cv {

// The one capture clock that 'S' and 'M' both follow: from start(), each stream's sample count
// is the time on the clock × 16000 at which its sound was captured, whatever its device does.
// It is the only place that decides about time. Each chunk is placed by its capture time (by
// when it came, less its length, where the source cannot tell). While a device delivers, its
// stream is never cut and never padded: a stream that runs slow or fast against the clock, or
// lags it steadily, is played a little faster or slower until it is back. Silence goes only
// where a device gave nothing (a device starting, a rebuild, a server that is gone, a dropped
// stream), and a cut only where its data is older than what the stream already holds.
// A stream is filled from start() until its source ends it.
class Timeline : public FrameSink {
  public:
    // Microseconds of a monotonic clock; tests pass their own.
    using Clock = std::function<int64_t()>;
    static int64_t steadyMicros();

    // A chunk captured this much or more after where its stream stands follows time its device
    // did not cover: silence fills that time.
    static constexpr int64_t kGapUs = 50'000;
    // A chunk captured this much or more before where its stream stands holds sound the stream
    // already has time for: that part is cut.
    static constexpr int64_t kOldUs = 50'000;
    // Within those bounds the stream is brought to its capture times by its rate alone: by at
    // most this much for the offset (1 ms a second, inaudible)...
    static constexpr double kMaxSlew = 0.001;
    // ...on top of the device's own rate against the clock, learned as it goes.
    static constexpr double kMaxDrift = 0.01;
    // A stream is filled once it lags its usual chunk (and its usual delay) by this much more...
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
    void putCaptured(uint8_t kind, const float* samples, std::size_t count,
                     int64_t capturedUs) override;
    void end(uint8_t kind) override;
    // Fills silence into each stream that has lagged too far.
    void tick();

    // Samples passed on for `kind` so far (silence included).
    uint64_t position(uint8_t kind) const;
    // How many samples were cut from and filled into each stream while it was placed.
    struct Repairs {
        uint64_t cut = 0;
        uint64_t filled = 0;
    };
    Repairs repairs(uint8_t kind) const;
    // The rate `kind` is played at now (1 is as captured).
    double ratio(uint8_t kind) const;

  private:
    struct Stream {
        uint64_t position = 0;
        // False at the start and after a fill: the next chunk is placed at its capture time.
        bool anchored = false;
        bool ended = false;
        int64_t chunkUs = 20'000;  // the usual chunk, a slowly decaying maximum
        int64_t delayUs = 0;       // from capture to arrival, smoothed
        int offside = 0;           // chunks in a row more than kStepUs ahead (positive) or behind
        double error = 0;          // smoothed: how far ahead of its capture times, in seconds
        double drift = 0;          // the device's rate against the clock, less 1
        // The device's rate, measured: a least-squares line through (capture time, samples
        // taken) over the last kRateWindowUs, from a point a chunk.
        struct RatePoint {
            int64_t us;
            double samples;
        };
        std::deque<RatePoint> rate;
        double taken = 0;  // samples handed to the slew since the stream was placed
        RateSlew slew;
        std::vector<float> out;  // scratch for the slew's output
        Repairs repairs;
    };
    Stream& stream(uint8_t kind) { return kind == 'M' ? m_ : s_; }
    const Stream& stream(uint8_t kind) const { return kind == 'M' ? m_ : s_; }
    int64_t clockSamples() const;
    // With mutex_ held: how long the ticker may sleep before a stream could need filling.
    int64_t untilDueUs() const;
    // Where the stream stands, counting what its slew still holds, in samples.
    static double standing(const Stream& s);
    void silence(uint8_t kind, uint64_t count);
    // Records a chunk's capture time and measures the device's rate over the window.
    static void measureRate(Stream& s, int64_t capturedUs, std::size_t count);
    void pass(uint8_t kind, const float* samples, std::size_t count);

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
