// The clock of the scripted program: from the first device start, one IO cycle of 10 ms of the
// tone every 10 ms at real-time pace, and the scripted default-output changes on their times.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <thread>

#include "audio/platform/sim/world.h"

namespace cv::sim {

// Call with the lock held. It guards both flags, which are set before the threads start and not
// cleared here, so repeated device starts never add a second clock.
void HalWorld::Impl::startClock() {
    if (!clockRunning) {
        clockRunning = true;
        std::thread([this] { runClock(); }).detach();
    }
    if (!changesScheduled && !outputChanges.empty()) {
        changesScheduled = true;
        std::thread([this, changes = outputChanges] { runOutputChanges(changes); }).detach();
    }
}

void HalWorld::Impl::runClock() {
    using namespace std::chrono;
    auto next = steady_clock::now();
    for (;;) {
        next += milliseconds(10);
        // The deadlines are absolute, so the time spent making and delivering a cycle does not add
        // up as drift.
        std::this_thread::sleep_until(next);
        std::vector<float> samples;
        uint32_t channels = 0;
        {
            const std::lock_guard lock(mutex);
            // The deadline has already moved on, so a clock that was off does not catch up in a
            // burst when it comes back.
            if (!clock) continue;
            const double rate = tapFormat.sampleRate;
            channels = tapFormat.channelsPerFrame;
            const auto frames = static_cast<uint64_t>(std::llround(rate * 0.01));
            if (channels == 0 || frames == 0) continue;
            samples.resize(frames * channels);
            for (uint64_t i = 0; i < frames; ++i) {
                // Counting frames across cycles keeps the sine continuous: at 48000 Hz a cycle
                // takes 480 frames, so the second one starts at t = 0.01 s.
                const double t = static_cast<double>(toneFrame + i) / rate;
                const auto v =
                    static_cast<float>(0.1 * std::sin(2 * std::numbers::pi * toneHz * t));
                std::fill_n(samples.begin() + static_cast<std::ptrdiff_t>(i * channels), channels,
                            v);
            }
            toneFrame += frames;
        }
        std::vector<CycleBuffer> buffers;
        buffers.push_back(CycleBuffer{channels, std::move(samples)});
        // deliver() takes the same non-recursive mutex, so it has to come after the locked scope.
        deliver(std::make_shared<const std::vector<CycleBuffer>>(std::move(buffers)), true);
    }
}

void HalWorld::Impl::runOutputChanges(std::vector<Script::OutputChange> changes) {
    std::stable_sort(changes.begin(), changes.end(),
                     [](const auto& a, const auto& b) { return a.after < b.after; });
    const auto start = std::chrono::steady_clock::now();
    for (Script::OutputChange& change : changes) {
        // Times count from the start of this thread: changes at 500 and 800 ms come 300 ms apart.
        std::this_thread::sleep_until(start + change.after);
        {
            const std::lock_guard lock(mutex);
            setOutput(std::move(change.uid));
        }
        notify();
    }
}

}  // namespace cv::sim
