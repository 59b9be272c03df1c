#include "audio/platform/pulse/mixer.h"

#include <algorithm>
#include <limits>

namespace cv::pulse {

Mixer::Mixer(uint32_t channels, uint32_t cycleFrames, Output output)
    : channels_(channels),
      cycleFrames_(std::max<uint32_t>(cycleFrames, 1)),
      output_(std::move(output)) {
    cycle_.reserve(std::size_t(cycleFrames_) * channels_ * 2);
}

void Mixer::start(int64_t) {
    started_ = true;
    framesOut_ = 0;
    cycle_.clear();
    for (auto& [_, in] : inputs_) in.fifo.clear();
}

void Mixer::push(int stream, const float* samples, std::size_t frames, int64_t nowUs, bool send) {
    if (!started_) return;
    Input& in = inputs_[stream];
    in.lastUs = nowUs;
    if (samples && inputs_.size() == 1 && in.fifo.empty()) {
        // The common case, one stream and nothing held back: straight into the cycle.
        cycle_.insert(cycle_.end(), samples, samples + frames * channels_);
        if (send) sendCycles(false);
        return;
    }
    const std::size_t n = frames * channels_;
    if (samples) {
        in.fifo.insert(in.fifo.end(), samples, samples + n);
    } else {
        in.fifo.insert(in.fifo.end(), n, 0.0f);
    }
    pump(nowUs, false, send);
}

void Mixer::remove(int stream) {
    inputs_.erase(stream);
}

void Mixer::finish(int stream) {
    auto it = inputs_.find(stream);
    if (it == inputs_.end()) return;
    if (it->second.fifo.empty()) {
        inputs_.erase(it);
        return;
    }
    it->second.finished = true;
}

void Mixer::tick(int64_t nowUs) {
    if (started_) pump(nowUs, true);
}

void Mixer::pump(int64_t nowUs, bool flush, bool send) {
    // Live streams are summed frame for frame, as far as all of them have data.
    std::size_t ready = std::numeric_limits<std::size_t>::max();
    bool anyLive = false;
    std::size_t most = 0;
    for (auto& [_, in] : inputs_) {
        most = std::max(most, in.fifo.size() / channels_);
        if (in.finished || in.lastUs < 0 || nowUs - in.lastUs > kStaleUs) continue;
        anyLive = true;
        ready = std::min(ready, in.fifo.size() / channels_);
    }
    if (anyLive) {
        if (ready > 0) take(ready);
        if (send) sendCycles(false);
        return;
    }
    // Nothing live: what the quiet streams left goes out; the timeline fills the rest.
    if (most > 0) take(most);
    sendCycles(flush);
}

void Mixer::take(std::size_t frames) {
    const std::size_t at = cycle_.size();
    cycle_.resize(at + frames * channels_, 0.0f);
    float* out = cycle_.data() + at;
    for (auto& [_, in] : inputs_) {
        const std::size_t n = std::min(in.fifo.size(), frames * channels_);
        auto it = in.fifo.begin();
        for (std::size_t i = 0; i < n; ++i, ++it) out[i] += *it;
        in.fifo.erase(in.fifo.begin(), in.fifo.begin() + std::ptrdiff_t(n));
    }
    std::erase_if(inputs_,
                  [](const auto& kv) { return kv.second.finished && kv.second.fifo.empty(); });
}

void Mixer::sendCycles(bool flush) {
    // All that is there once it makes a cycle, in one piece: streams with larger fragments
    // deliver larger pieces, and the timeline sees them as what they are.
    // Half a cycle is enough: PulseAudio's 5 ms pieces go out in pairs or more, and waiting for a
    // whole cycle would add its length to the latency of every piece that falls short of it.
    if (cycle_.empty() || (!flush && 2 * cycle_.size() < std::size_t(cycleFrames_) * channels_))
        return;
    framesOut_ += cycle_.size() / channels_;
    std::vector<float> piece;
    piece.reserve(std::size_t(cycleFrames_) * channels_ * 2);
    piece.swap(cycle_);
    output_(std::move(piece));
}

}  // namespace cv::pulse
