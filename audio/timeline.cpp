#include "audio/timeline.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>

#include "audio/frame_stream.h"

namespace cv {

namespace {

constexpr int64_t toSamples(int64_t us) {
    return us * int64_t(outRate) / 1'000'000;
}

// Silence goes out in frames of at most 100 ms.
constexpr std::size_t kSilenceFrame = 1600;
constexpr std::array<float, kSilenceFrame> kZeros{};

}  // namespace

int64_t Timeline::steadyMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

Timeline::Timeline(std::shared_ptr<FrameSink> next, Clock clock)
    : next_(std::move(next)), clock_(std::move(clock)) {}

Timeline::~Timeline() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stopTicking_.notify_all();
    if (ticker_.joinable()) ticker_.join();
}

void Timeline::start() {
    std::lock_guard lock(mutex_);
    started_ = true;
    startUs_ = clock_();
}

void Timeline::startTicking() {
    ticker_ = std::thread([this] {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            stopTicking_.wait_for(lock, std::chrono::microseconds(untilDueUs()));
            if (stopping_) return;
            lock.unlock();
            tick();
            lock.lock();
        }
    });
}

int64_t Timeline::clockSamples() const {
    return toSamples(clock_() - startUs_);
}

int64_t Timeline::untilDueUs() const {
    if (!started_) return kTickUs;
    const int64_t now = clock_() - startUs_;
    int64_t wait = kLongestSleepUs;
    for (const Stream* s : {&s_, &m_}) {
        if (s->ended) continue;
        // tick() fills once the lag passes chunkUs + kQuietUs. chunkUs may shrink with the puts
        // to come, so no more than a tick of it is counted on: a fill comes at most a tick late.
        const int64_t due = int64_t(s->position) * 1'000'000 / int64_t(outRate) +
                            std::min(s->chunkUs, kTickUs) + kQuietUs + 1'000;
        wait = std::min(wait, due - now);
    }
    // Never less than a quarter tick, whatever the clock does.
    return std::max(wait, kTickUs / 4);
}

uint64_t Timeline::position(uint8_t kind) const {
    std::lock_guard lock(mutex_);
    return kind == 'M' ? m_.position : s_.position;
}

void Timeline::silence(uint8_t kind, uint64_t count) {
    Stream& s = stream(kind);
    while (count > 0) {
        const std::size_t n = std::size_t(std::min<uint64_t>(count, kSilenceFrame));
        next_->put(kind, kZeros.data(), n);
        s.position += n;
        count -= n;
    }
}

void Timeline::put(uint8_t kind, const float* samples, std::size_t count) {
    if (count == 0) return;
    std::lock_guard lock(mutex_);
    if (!started_) {
        next_->put(kind, samples, count);
        return;
    }
    Stream& s = stream(kind);
    if (s.ended) return;
    const int64_t chunkUs = int64_t(count) * 1'000'000 / int64_t(outRate);
    s.chunkUs = std::min<int64_t>(std::max(chunkUs, s.chunkUs - s.chunkUs / 8), 200'000);
    // Where the chunk would end against where the clock stands: positive is behind.
    const int64_t now = clockSamples();
    int64_t lag = now - int64_t(s.position + count);
    const bool place = !s.anchored || lag < -toSamples(kEarlyUs);
    if (place || now - s.windowStart >= toSamples(kDriftWindowUs)) {
        // A window ends: a stream that was behind all through it is behind for good.
        if (!place && s.leastLag > toSamples(kEarlyUs)) {
            silence(kind, uint64_t(s.leastLag));
            lag -= s.leastLag;
        }
        s.windowStart = now;
        s.leastLag = std::numeric_limits<int64_t>::max();
    }
    s.anchored = true;
    if (place && lag > 0) {
        // Time the device did not cover: silence, so that this chunk ends at the clock.
        silence(kind, uint64_t(lag));
        lag = 0;
    } else if (place && lag < 0) {
        // Ahead of the clock (a device that runs fast, or a burst of old data): its oldest
        // samples go, so that what is kept ends at the clock.
        const std::size_t cut = std::min<std::size_t>(std::size_t(-lag), count);
        samples += cut;
        count -= cut;
        lag = 0;
        if (count == 0) return;
    }
    s.leastLag = std::min(s.leastLag, lag);
    next_->put(kind, samples, count);
    s.position += count;
}

void Timeline::end(uint8_t kind) {
    std::lock_guard lock(mutex_);
    stream(kind).ended = true;
}

void Timeline::tick() {
    std::lock_guard lock(mutex_);
    if (!started_) return;
    const int64_t now = clockSamples();
    for (uint8_t kind : {kSystemKind, kMicrophoneKind}) {
        Stream& s = stream(kind);
        if (s.ended) continue;
        const int64_t lag = now - int64_t(s.position);
        if (lag <= toSamples(s.chunkUs + kQuietUs)) continue;
        silence(kind, uint64_t(lag - toSamples(s.chunkUs + kFillBehindUs)));
        s.anchored = false;
    }
}

}  // namespace cv
