#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <vector>

// Sums the capture streams of one tap into one interleaved stream, gathered into whole cycles
// (the server hands PulseAudio's monitors over in pieces of about 5 ms). It decides nothing about
// time: where the streams give nothing, the capture timeline above fills silence. Times are
// microseconds of a monotonic clock. Not thread-safe: the backend calls it on its loop thread.
namespace cv::pulse {

class Mixer {
  public:
    // Receives each produced piece, interleaved: at least half of `cycleFrames` frames (all that
    // was gathered), or what is left once the streams went quiet.
    using Output = std::function<void(std::vector<float> samples)>;

    // A stream that has not delivered for this long no longer holds the others back.
    static constexpr int64_t kStaleUs = 300'000;

    Mixer(uint32_t channels, uint32_t cycleFrames, Output output);

    // Forgets what is held; output counts from here.
    void start(int64_t nowUs);
    bool started() const { return started_; }
    // Appends data of one stream (frames of `channels` interleaved floats; null is silence).
    // With `send` false, nothing goes out yet: more of this wake-up follows.
    void push(int stream, const float* samples, std::size_t frames, int64_t nowUs,
              bool send = true);
    // Forgets a stream and whatever of it is not yet out.
    void remove(int stream);
    // The stream delivers no more (its player went): it stops holding the others back, and
    // what it holds still goes out with them before it is forgotten.
    void finish(int stream);
    // Lets time pass: streams that went quiet stop holding the others back, and once none is
    // live what they left goes out, the last part of a cycle too.
    void tick(int64_t nowUs);

    uint64_t framesOut() const { return framesOut_; }

  private:
    struct Input {
        std::deque<float> fifo;
        int64_t lastUs = -1;
        bool finished = false;
    };
    void pump(int64_t nowUs, bool flush, bool send = true);
    // Moves `frames` of every input (summed) into the cycle being gathered.
    void take(std::size_t frames);
    void sendCycles(bool flush);

    uint32_t channels_;
    uint32_t cycleFrames_;
    Output output_;
    bool started_ = false;
    uint64_t framesOut_ = 0;
    std::map<int, Input> inputs_;
    std::vector<float> cycle_;  // interleaved, gathered until a whole cycle is there
};

}  // namespace cv::pulse
