#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <vector>

// Sums the capture streams of one tap into one interleaved stream that keeps time with the
// clock: streams are summed as their data arrives, and when none has delivered for a while (a
// stream that is still starting, a sink with nothing to record) silence stands in, so the output
// never falls behind the clock. Times are microseconds of a monotonic clock. Not thread-safe:
// the backend calls it on its loop thread only.
namespace cv::pulse {

class Mixer {
  public:
    // Receives each produced piece, at most `cycleFrames` frames, interleaved.
    using Output = std::function<void(std::vector<float> samples)>;

    // A stream that has not delivered for this long no longer holds the others back, and when no
    // stream is live the output is filled with silence up to this far behind the clock.
    static constexpr int64_t kStaleUs = 300'000;
    // Output more than this far ahead of the clock is dropped (a burst of old data).
    static constexpr int64_t kMaxLeadUs = 250'000;

    Mixer(double rate, uint32_t channels, uint32_t cycleFrames, Output output);

    // Starts the clock; output counts from here.
    void start(int64_t nowUs);
    bool started() const { return started_; }
    // Appends data of one stream (frames of `channels` interleaved floats; null is silence).
    void push(int stream, const float* samples, std::size_t frames, int64_t nowUs);
    // Forgets a stream and whatever of it is not yet out.
    void remove(int stream);
    // Lets time pass: fills silence where no stream is live.
    void tick(int64_t nowUs);

    uint64_t framesOut() const { return framesOut_; }

  private:
    struct Input {
        std::deque<float> fifo;
        int64_t lastUs = -1;
    };
    int64_t clockFrames(int64_t nowUs) const;
    void pump(int64_t nowUs);
    void emit(std::size_t frames, int64_t nowUs);
    void emitDirect(const float* samples, std::size_t frames, int64_t nowUs);
    // Frames of a piece of `frames` that would take the output too far ahead of the clock.
    std::size_t excess(std::size_t frames, int64_t nowUs) const;

    double rate_;
    uint32_t channels_;
    uint32_t cycleFrames_;
    Output output_;
    bool started_ = false;
    int64_t startUs_ = 0;
    uint64_t framesOut_ = 0;
    std::map<int, Input> inputs_;
};

}  // namespace cv::pulse
