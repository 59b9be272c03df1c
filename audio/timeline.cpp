#include "audio/timeline.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>

#include "audio/frame_stream.h"

namespace cv {

namespace {

constexpr int64_t toSamples(int64_t us) {
    return us * int64_t(outRate) / 1'000'000;
}

// Silence goes out in frames of at most 100 ms.
constexpr std::size_t kSilenceFrame = 1600;
constexpr std::array<float, kSilenceFrame> kZeros{};

// How the offset from the capture times is smoothed (the server's timing reports jitter by a
// millisecond or so, PipeWire's wander by several over seconds), and how strongly it moves the
// rate: a stream 1 ms past the dead band is played 0.02 % slower or faster.
constexpr double kSmoothingS = 1.0;
constexpr double kSlewPerS = 0.2;
// The device's own rate comes from its samples against their capture times over up to
// kRateWindowUs, once they span kRateLeastUs: an offset is no rate, so it never teaches one.
constexpr int64_t kRateWindowUs = 30'000'000;
constexpr int64_t kRateLeastUs = 5'000'000;
// An offset within this much moves nothing: the reports' own jitter and wander would otherwise
// bend the pitch of every tone by parts in 10^4, and 'S' and 'M' may be 20 ms apart anyway.
constexpr double kDeadbandS = 0.002;

double beyondDeadband(double error) {
    return error > kDeadbandS ? error - kDeadbandS : error < -kDeadbandS ? error + kDeadbandS : 0;
}

constexpr int64_t kStepUs = 5'000;
constexpr int kStepChunks = 8;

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

double Timeline::standing(const Stream& s) {
    return double(s.position) + s.slew.held();
}

int64_t Timeline::untilDueUs() const {
    if (!started_) return kTickUs;
    const int64_t now = clock_() - startUs_;
    int64_t wait = kLongestSleepUs;
    for (const Stream* s : {&s_, &m_}) {
        if (s->ended) continue;
        // tick() fills once the lag passes chunkUs + kQuietUs. chunkUs may shrink with the puts
        // to come, so no more than a tick of it is counted on: a fill comes at most a tick late.
        const int64_t due = int64_t(standing(*s) * 1e6 / outRate) + s->delayUs +
                            std::min(s->chunkUs, kTickUs) + kQuietUs + 1'000;
        wait = std::min(wait, due - now);
    }
    // Never less than a quarter tick, whatever the clock does.
    return std::max(wait, kTickUs / 4);
}

uint64_t Timeline::position(uint8_t kind) const {
    std::lock_guard lock(mutex_);
    return stream(kind).position;
}

Timeline::Repairs Timeline::repairs(uint8_t kind) const {
    std::lock_guard lock(mutex_);
    return stream(kind).repairs;
}

double Timeline::ratio(uint8_t kind) const {
    std::lock_guard lock(mutex_);
    return stream(kind).slew.ratio();
}

void Timeline::pass(uint8_t kind, const float* samples, std::size_t count) {
    Stream& s = stream(kind);
    s.out.clear();
    s.slew.process(samples, count, s.out);
    if (s.out.empty()) return;
    next_->put(kind, s.out.data(), s.out.size());
    s.position += s.out.size();
}

void Timeline::silence(uint8_t kind, uint64_t count) {
    Stream& s = stream(kind);
    s.repairs.filled += count;
    while (count > 0) {
        const std::size_t n = std::size_t(std::min<uint64_t>(count, kSilenceFrame));
        pass(kind, kZeros.data(), n);
        count -= n;
    }
}

void Timeline::put(uint8_t kind, const float* samples, std::size_t count) {
    // All the source can say is that the chunk has just come: it ended about now.
    putCaptured(kind, samples, count, clock_() - int64_t(count) * 1'000'000 / int64_t(outRate));
}

void Timeline::putCaptured(uint8_t kind, const float* samples, std::size_t count,
                           int64_t capturedUs) {
    if (count == 0) return;
    std::lock_guard lock(mutex_);
    if (!started_) {
        next_->put(kind, samples, count);
        return;
    }
    Stream& s = stream(kind);
    if (s.ended) return;
    const double seconds = double(count) / outRate;
    const int64_t chunkUs = int64_t(seconds * 1e6);
    s.chunkUs = std::min<int64_t>(std::max(chunkUs, s.chunkUs - s.chunkUs / 8), 200'000);
    const int64_t nowUs = clock_();
    const int64_t delayUs = std::clamp<int64_t>(nowUs - capturedUs - chunkUs, 0, 500'000);
    s.delayUs = s.anchored ? s.delayUs + (delayUs - s.delayUs) / 8 : delayUs;

    // Where the capture time puts the chunk, against where the stream stands: positive is
    // ahead of it (the chunk is older than the stream's end).
    const double wanted = double(capturedUs - startUs_) * outRate / 1e6;
    const double ahead = standing(s) - wanted;
    // An offset that leaves the smoothed one by more than kStepUs, the same way, for
    // kStepChunks chunks in a row is no drift (that moves slowly) and no jitter (that goes both
    // ways) but a step: the stream's source was made anew (a rebuild that left no gap, the
    // server's first timing report after arrival times). It is placed again, there.
    const double step = double(toSamples(kStepUs));
    const double off = ahead - s.error * outRate;
    s.offside = off > step    ? std::max(s.offside, 0) + 1
                : off < -step ? std::min(s.offside, 0) - 1
                              : 0;
    const bool place = !s.anchored || ahead <= -double(toSamples(kGapUs)) ||
                       ahead >= double(toSamples(kOldUs)) || std::abs(s.offside) >= kStepChunks;
    if (getenv("DBGT") && place && s.anchored)
        fprintf(stderr, "%c place t %.3f ahead %.2f ms err %.2f ms offside %d\n", kind,
                (nowUs - startUs_) / 1e6, ahead / 16.0, s.error * 1e3, s.offside);
    if (place) s.offside = 0;
    s.anchored = true;
    if (place) {
        if (ahead < 0) {
            // Time the device did not cover: silence, so that this chunk starts at its instant.
            silence(kind, uint64_t(std::llround(-ahead)));
        } else if (ahead >= 1) {
            // Sound from before the stream's end (a burst of old data, a device that ran
            // fast while the stream was filled): its oldest samples go.
            const std::size_t cut = std::min<std::size_t>(std::size_t(std::llround(ahead)), count);
            s.repairs.cut += cut;
            samples += cut;
            count -= cut;
            if (count == 0) return;
        }
        s.error = 0;
        s.rate.clear();
        s.taken = 0;
    } else {
        // Smoothed, the offset sets the rate: ahead plays slower, behind faster.
        s.error += (ahead / outRate - s.error) * std::min(1.0, seconds / kSmoothingS);
    }
    measureRate(s, capturedUs, count);
    s.slew.setRatio(1 + s.drift +
                    std::clamp(kSlewPerS * beyondDeadband(s.error), -kMaxSlew, kMaxSlew));
    pass(kind, samples, count);
}

void Timeline::measureRate(Stream& s, int64_t capturedUs, std::size_t count) {
    s.rate.push_back({capturedUs, s.taken});
    s.taken += double(count);
    while (s.rate.size() > 2 && capturedUs - s.rate.front().us > kRateWindowUs) s.rate.pop_front();
    const Stream::RatePoint& first = s.rate.front();
    if (capturedUs - first.us < kRateLeastUs) return;
    double st = 0, sn = 0, stt = 0, stn = 0;
    for (const Stream::RatePoint& p : s.rate) {
        const double t = double(p.us - first.us) / 1e6, n = p.samples - first.samples;
        st += t;
        sn += n;
        stt += t * t;
        stn += t * n;
    }
    const double k = double(s.rate.size());
    const double slope = (k * stn - st * sn) / (k * stt - st * st);  // samples a second
    if (std::isfinite(slope)) s.drift = std::clamp(slope / outRate - 1, -kMaxDrift, kMaxDrift);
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
        const int64_t lag = now - toSamples(s.delayUs) - int64_t(standing(s));
        if (lag <= toSamples(s.chunkUs + kQuietUs)) continue;
        silence(kind, uint64_t(lag - toSamples(s.chunkUs + kFillBehindUs)));
        s.anchored = false;
    }
}

}  // namespace cv
