#include "audio/platform/pulse/mixer.h"

#include <algorithm>
#include <limits>

namespace cv::pulse {

Mixer::Mixer(double rate, uint32_t channels, uint32_t cycleFrames, Output output)
    : rate_(rate),
      channels_(channels),
      cycleFrames_(std::max<uint32_t>(cycleFrames, 1)),
      output_(std::move(output)) {}

void Mixer::start(int64_t nowUs) {
    started_ = true;
    startUs_ = nowUs;
    framesOut_ = 0;
    for (auto& [_, in] : inputs_) in.fifo.clear();
}

int64_t Mixer::clockFrames(int64_t nowUs) const {
    return int64_t(double(nowUs - startUs_) * rate_ / 1e6);
}

void Mixer::push(int stream, const float* samples, std::size_t frames, int64_t nowUs) {
    if (!started_) return;
    Input& in = inputs_[stream];
    if (samples && inputs_.size() == 1 && in.fifo.empty()) {
        // The common case, one stream and nothing held back: straight through.
        in.lastUs = nowUs;
        emitDirect(samples, frames, nowUs);
        return;
    }
    const std::size_t n = frames * channels_;
    if (samples) {
        in.fifo.insert(in.fifo.end(), samples, samples + n);
    } else {
        in.fifo.insert(in.fifo.end(), n, 0.0f);
    }
    in.lastUs = nowUs;
    pump(nowUs);
}

void Mixer::remove(int stream) {
    inputs_.erase(stream);
}

void Mixer::tick(int64_t nowUs) {
    if (started_) pump(nowUs);
}

void Mixer::pump(int64_t nowUs) {
    // Live streams are summed frame for frame, as far as all of them have data.
    std::size_t ready = std::numeric_limits<std::size_t>::max();
    bool anyLive = false;
    for (auto& [_, in] : inputs_) {
        if (in.lastUs < 0 || nowUs - in.lastUs > kStaleUs) continue;
        anyLive = true;
        ready = std::min(ready, in.fifo.size() / channels_);
    }
    if (anyLive) {
        if (ready > 0) emit(ready, nowUs);
        return;
    }
    // Nothing live: what is left of stale streams, then silence, up to a little behind the clock.
    const int64_t target = clockFrames(nowUs) - int64_t(double(kStaleUs) * rate_ / 1e6);
    if (target > int64_t(framesOut_)) emit(std::size_t(target - int64_t(framesOut_)), nowUs);
}

std::size_t Mixer::excess(std::size_t frames, int64_t nowUs) const {
    const int64_t limit = clockFrames(nowUs) + int64_t(double(kMaxLeadUs) * rate_ / 1e6);
    const int64_t over = int64_t(framesOut_ + frames) - limit;
    return over > 0 ? std::min<std::size_t>(std::size_t(over), frames) : 0;
}

void Mixer::emitDirect(const float* samples, std::size_t frames, int64_t nowUs) {
    const std::size_t drop = excess(frames, nowUs);
    samples += drop * channels_;
    frames -= drop;
    while (frames > 0) {
        const std::size_t n = std::min<std::size_t>(frames, cycleFrames_);
        output_(std::vector<float>(samples, samples + n * channels_));
        samples += n * channels_;
        framesOut_ += n;
        frames -= n;
    }
}

void Mixer::emit(std::size_t frames, int64_t nowUs) {
    // Keep no more than kMaxLeadUs ahead of the clock: drop the oldest data beyond that.
    const std::size_t drop = excess(frames, nowUs);
    for (auto& [_, in] : inputs_) {
        const std::size_t d = std::min(in.fifo.size(), drop * channels_);
        in.fifo.erase(in.fifo.begin(), in.fifo.begin() + std::ptrdiff_t(d));
    }
    frames -= drop;
    while (frames > 0) {
        const std::size_t n = std::min<std::size_t>(frames, cycleFrames_);
        std::vector<float> out(n * channels_, 0.0f);
        for (auto& [_, in] : inputs_) {
            const std::size_t take = std::min(in.fifo.size(), out.size());
            auto it = in.fifo.begin();
            for (std::size_t i = 0; i < take; ++i, ++it) out[i] += *it;
            in.fifo.erase(in.fifo.begin(), in.fifo.begin() + std::ptrdiff_t(take));
        }
        framesOut_ += n;
        frames -= n;
        output_(std::move(out));
    }
}

}  // namespace cv::pulse
