/*
 * Runs one thread per engine, which takes queued buffers first, makes tones when they are due, and
 * hands both to the engine's tap block. World holds the process-wide settings, counters and the
 * list of engines; EngineState holds what one engine shares with its thread, which sleeps on the
 * condition variable until something changes. Functions that reach all engines copy the list under
 * the world lock and then lock one engine at a time, so the two kinds of lock are never held
 * together. Buffers flow while an engine is both started and tapped, and stopping or untapping
 * waits for a running block to return.
 */
#include "audio/platform/sim/engine.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/platform/dispatch.h"
#include "audio/platform/sim/script.h"

namespace cv::sim {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kToneFrames = 4096;
constexpr double kToneAmplitude = 0.1;

// The false asks for non-interleaved samples; toneBuffer() depends on it when it writes each
// channel through its own pointer.
av::AudioFormat deviceFormat(double rate, uint32_t channels) {
    return av::AudioFormat{av::CommonFormat::Float32, rate, channels, false, 0};
}

// The block is shared so that handOver() can keep it alive while it runs unlocked and the tap is
// replaced or removed.
struct Tap {
    av::AudioFormat format;  // what buffers are made in; their size is the tone's
    std::shared_ptr<const av::TapBlock> block;
};

// One buffer waiting for the engine thread: a copy of the test's, or a tone made when it is due.
struct Pending {
    // Null means a tone of the given frames and hz, made only when its turn comes, so it takes the
    // format of the tap present then.
    std::shared_ptr<const av::PCMBuffer> buffer;
    uint32_t frames = 0;
    double hz = 0;
};

// What an engine shares with its thread. The thread holds it too, so an engine destroyed from
// inside its own tap block leaves the thread something to finish on.
struct EngineState {
    std::mutex mutex;
    std::condition_variable changed;  // any change below; the thread and settle() wait on it
    bool running = false;
    bool closing = false;
    // True while handOver() has the lock released around the tap block; waitOutBlock() and
    // settle() depend on it.
    bool inBlock = false;
    std::optional<Tap> tap;
    std::deque<Pending> pending;
    std::vector<std::shared_ptr<const std::function<void()>>> observers;
    double toneHz = 0;  // the program's real-time tone; 0 in unit tests
    double phase = 0;   // of the sine, in cycles, running on across buffers and taps
    // When the next real-time tone is due; start() and installTap() set it one period ahead.
    Clock::time_point nextTone;
    std::thread::id thread;
};

struct World {
    std::mutex mutex;
    av::AudioFormat format = deviceFormat(48000, 1);
    std::optional<Error> startError;
    // Counts only while startError is set. Zero lets starts succeed even then.
    int failuresLeft = 0;  // negative: every start fails
    EngineCounters counters;
    double toneHz = 0;
    std::vector<Script::EngineChange> changes;
    bool changesScheduled = false;
    std::vector<std::shared_ptr<EngineState>> engines;

    // A unit test has no script and gets the plain defaults.
    World() {
        const auto& s = script();
        if (!s) return;
        const Script::Engine& e = s->engine;
        if (e.format) format = deviceFormat(e.format->rate, e.format->channels);
        if (e.startFailures) {
            startError = defaultStartError();
            failuresLeft = *e.startFailures;
        }
        // A script without a tone gets 1000 Hz; a scripted tone of 0 turns the real-time tone off,
        // as serve() asks for more than 0.
        toneHz = e.tone.value_or(1000);
        changes = e.changes;
        // scheduleChanges() sleeps through the list front to back, so it must be in time order.
        // Equal times keep the script's order.
        std::stable_sort(changes.begin(), changes.end(),
                         [](const auto& a, const auto& b) { return a.after < b.after; });
    }
};

World& world() {
    static World w;
    return w;
}

// Returns a copy, so callers can lock engines without holding the world lock. The shared pointers
// keep a state valid even if its engine is destroyed meanwhile.
std::vector<std::shared_ptr<EngineState>> engines() {
    World& w = world();
    std::lock_guard lock(w.mutex);
    return w.engines;
}

void count(int EngineCounters::*counter) {
    World& w = world();
    std::lock_guard lock(w.mutex);
    ++(w.counters.*counter);
}

// Blocks until no tap block runs, unless called from inside one (it would wait for itself).
void waitOutBlock(EngineState& s, std::unique_lock<std::mutex>& lock) {
    // Such a caller goes on while the block is still running, so it must not assume that the block
    // has finished.
    if (s.thread == std::this_thread::get_id()) return;
    s.changed.wait(lock, [&] { return !s.inBlock; });
}

std::optional<av::PCMBuffer> copyOf(const av::PCMBuffer& source) {
    auto copy = av::PCMBuffer::make(source.format(), source.frameLength());
    if (!copy) return std::nullopt;
    copy->setFrameLength(source.frameLength());
    // The size is per block: 480 frames at 4 bytes per frame copy 1920 bytes from each.
    const std::size_t bytes = std::size_t{source.frameLength()} * source.format().bytesPerFrame();
    for (uint32_t b = 0; b < source.blockCount() && b < copy->blockCount(); ++b) {
        if (bytes > 0) std::memcpy(copy->data(b), source.data(b), bytes);
    }
    return copy;
}

std::optional<av::PCMBuffer> toneBuffer(EngineState& s, const av::AudioFormat& format,
                                        uint32_t frames, double hz) {
    auto buffer = av::PCMBuffer::make(format, frames);
    if (!buffer) return std::nullopt;
    buffer->setFrameLength(frames);
    float* const* channels = buffer->floatChannelData();  // a tap's format is float32
    // In cycles per frame: 1000 Hz at 48000 Hz gives 1/48, so the sine repeats every 48 frames.
    const double step = hz / format.sampleRate;
    for (uint32_t i = 0; i < frames; ++i) {
        const auto v = static_cast<float>(kToneAmplitude * std::sin(2 * M_PI * s.phase));
        s.phase += step;
        // Keeps only the fraction of a cycle, so the phase does not grow and lose precision over a
        // long run.
        s.phase -= std::floor(s.phase);
        for (uint32_t c = 0; c < buffer->blockCount(); ++c) channels[c][i] = v;
    }
    return buffer;
}

// Hands one buffer to the tap block with the lock let go, so that the block may call into the
// engine (or release the last owner of it).
void handOver(EngineState& s, std::unique_lock<std::mutex>& lock, Pending item) {
    if (!s.running || !s.tap) return;  // stopped or untapped in the meantime: dropped
    std::optional<av::PCMBuffer> made;
    const av::PCMBuffer* buffer = item.buffer.get();
    if (buffer == nullptr) {
        made = toneBuffer(s, s.tap->format, item.frames, item.hz);
        if (!made) return;
        buffer = &*made;
    }
    const std::shared_ptr<const av::TapBlock> block = s.tap->block;
    // Set before the lock is released; otherwise stop() could see no block running and return just
    // as one starts.
    s.inBlock = true;
    lock.unlock();
    (*block)(*buffer);
    // Counted while inBlock is still true, so once settle() has returned true the counter includes
    // this buffer.
    count(&EngineCounters::buffersDelivered);
    lock.lock();
    s.inBlock = false;
    s.changed.notify_all();
}

// The real time one tone buffer lasts: 4096 frames at 48000 Hz are about 85.3 ms. A rate of 0
// gives infinity, which becomes 0 and then the 1 ms minimum.
Clock::duration tonePeriod(const av::AudioFormat& format) {
    const double seconds = kToneFrames / format.sampleRate;
    // An absurd rate must not turn the thread into a busy loop.
    return std::max(std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double>(std::isfinite(seconds) ? seconds : 0)),
                    Clock::duration(std::chrono::milliseconds(1)));
}

void serve(std::shared_ptr<EngineState> state) {
    EngineState& s = *state;
    std::unique_lock lock(s.mutex);
    for (;;) {
        // Checked first, so a closing engine drops what is still queued.
        if (s.closing) return;
        if (!s.pending.empty()) {
            // Taken off the queue before the lock can be released. From here until inBlock is set
            // the lock stays held, so settle() cannot mistake the gap for an idle engine.
            Pending item = std::move(s.pending.front());
            s.pending.pop_front();
            handOver(s, lock, std::move(item));
            // handOver() returns without notifying when it drops an item, and settle() may be
            // waiting for the queue to empty.
            s.changed.notify_all();
            continue;
        }
        if (s.toneHz > 0 && s.running && s.tap) {
            const Clock::time_point now = Clock::now();
            if (now < s.nextTone) {
                // Any change wakes it early; going round the loop again checks closing, the queue
                // and the tap before a tone is made.
                s.changed.wait_until(lock, s.nextTone);
                continue;
            }
            // Real-time pace; after a long stall start afresh instead of catching up in a burst.
            s.nextTone += tonePeriod(s.tap->format);
            if (now - s.nextTone > std::chrono::seconds(1)) s.nextTone = now;
            handOver(s, lock, Pending{nullptr, kToneFrames, s.toneHz});
            continue;
        }
        s.changed.wait(lock);
    }
}

void scheduleChanges(std::vector<Script::EngineChange> changes) {
    // The start time is taken in the calling thread, so a slow thread start does not delay the
    // changes.
    std::thread([changes = std::move(changes), t0 = Clock::now()] {
        for (const Script::EngineChange& c : changes) {
            std::this_thread::sleep_until(t0 + c.after);
            changeConfiguration(c.format.rate, c.format.channels);
        }
    }).detach();
}

// Queues count copies of item to every running engine that has a tap; returns how many took it.
int queueToAll(const Pending& item, int count) {
    int takers = 0;
    for (const auto& engine : engines()) {
        std::lock_guard lock(engine->mutex);
        if (!engine->running || !engine->tap) continue;
        // The copies share one buffer through its pointer; the samples are not duplicated per
        // engine.
        for (int i = 0; i < count; ++i) engine->pending.push_back(item);
        engine->changed.notify_all();
        ++takers;
    }
    return takers;
}

}  // namespace

void resetEngineWorld() {
    World& w = world();
    std::lock_guard lock(w.mutex);
    w.format = deviceFormat(48000, 1);
    w.startError.reset();
    w.failuresLeft = 0;
    // Engines that exist will still subtract themselves when destroyed, so their number has to
    // survive the reset.
    const int live = w.counters.liveEngines;
    w.counters = EngineCounters{};
    w.counters.liveEngines = live;
}

void setInputFormat(double rate, uint32_t channels) {
    World& w = world();
    std::lock_guard lock(w.mutex);
    w.format = deviceFormat(rate, channels);
}

av::AudioFormat inputFormat() {
    World& w = world();
    std::lock_guard lock(w.mutex);
    return w.format;
}

void failStarts(Error error, int count) {
    World& w = world();
    std::lock_guard lock(w.mutex);
    w.startError = std::move(error);
    w.failuresLeft = count;
}

Error defaultStartError() {
    return Error{"cvaudio.engine", -1, "the input device cannot be started"};
}

void changeConfiguration(double rate, uint32_t channels) {
    // The format is set before the observers are posted, so a block that reads the input format
    // gets the new one or a later one.
    setInputFormat(rate, channels);
    changeConfiguration();
}

void changeConfiguration() {
    for (const auto& engine : engines()) {
        std::vector<std::shared_ptr<const std::function<void()>>> observers;
        {
            std::lock_guard lock(engine->mutex);
            // The tap stays in place, so a later start() resumes delivery. Buffers still queued
            // are dropped by handOver() unless the engine is running again by their turn.
            engine->running = false;
            observers = engine->observers;
            engine->changed.notify_all();
        }
        for (auto& block : observers) dispatch::mainAsync([block] { (*block)(); });
    }
}

int deliverTone(uint32_t frames, double hz, int count) {
    return queueToAll(Pending{nullptr, frames, hz}, count);
}

int deliver(const av::PCMBuffer& buffer) {
    // The caller may change or free its buffer at once, as the engine threads see only this copy.
    std::optional<av::PCMBuffer> copy = copyOf(buffer);
    if (!copy) return 0;
    return queueToAll(Pending{std::make_shared<const av::PCMBuffer>(std::move(*copy)), 0, 0}, 1);
}

bool settle(std::chrono::milliseconds timeout) {
    // One deadline covers all the engines, not a timeout for each. Calling this from a tap block
    // would wait for that very block until the deadline.
    const Clock::time_point deadline = Clock::now() + timeout;
    for (const auto& engine : engines()) {
        std::unique_lock lock(engine->mutex);
        if (!engine->changed.wait_until(
                lock, deadline, [&] { return engine->pending.empty() && !engine->inBlock; })) {
            return false;
        }
    }
    return true;
}

EngineCounters engineCounters() {
    World& w = world();
    std::lock_guard lock(w.mutex);
    return w.counters;
}

}  // namespace cv::sim

namespace cv::av {

struct AudioEngine::Impl {
    std::shared_ptr<sim::EngineState> state = std::make_shared<sim::EngineState>();
    std::thread thread;
};

AudioEngine::AudioEngine() : impl_(std::make_unique<Impl>()), node_(*this) {
    sim::World& w = sim::world();
    {
        std::lock_guard lock(w.mutex);
        impl_->state->toneHz = w.toneHz;
        w.engines.push_back(impl_->state);
        ++w.counters.liveEngines;
    }
    // Held while the thread starts: serve() needs this lock first, so no tap block can run before
    // the thread id that waitOutBlock() compares is stored.
    std::lock_guard lock(impl_->state->mutex);
    impl_->thread = std::thread(sim::serve, impl_->state);
    impl_->state->thread = impl_->thread.get_id();
    pthread_setname_np(impl_->thread.native_handle(), "sim.engine");
}

AudioEngine::~AudioEngine() {
    sim::World& w = sim::world();
    {
        std::lock_guard lock(w.mutex);
        // Leaves the list first, so later calls to engines() no longer find this engine.
        std::erase(w.engines, impl_->state);
        --w.counters.liveEngines;
    }
    bool onOwnThread;
    {
        std::lock_guard lock(impl_->state->mutex);
        impl_->state->closing = true;
        impl_->state->running = false;
        impl_->state->changed.notify_all();
        // A thread cannot join itself, so the destructor has to know whether it runs inside the
        // engine's own tap block.
        onOwnThread = impl_->state->thread == std::this_thread::get_id();
    }
    if (onOwnThread) {
        impl_->thread.detach();  // the last owner let go inside a tap block; the thread ends alone
    } else {
        impl_->thread.join();
    }
}

std::optional<Error> AudioEngine::start() {
    sim::World& w = sim::world();
    std::optional<Error> error;
    std::vector<sim::Script::EngineChange> changes;
    {
        std::lock_guard lock(w.mutex);
        ++w.counters.starts;
        if (w.startError && w.failuresLeft != 0) {
            error = w.startError;
            // With a count of 2, two starts fail and the third succeeds. A negative count is left
            // as it is and never runs out.
            if (w.failuresLeft > 0) --w.failuresLeft;
            ++w.counters.failedStarts;
        }
        if (!w.changesScheduled) {
            w.changesScheduled = true;
            changes = w.changes;
        }
    }
    if (!changes.empty()) sim::scheduleChanges(std::move(changes));
    if (error) return error;
    sim::EngineState& s = *impl_->state;
    std::lock_guard lock(s.mutex);
    // Starting a running engine succeeds without moving the time of its next tone.
    if (!s.running) {
        s.running = true;
        if (s.tap) s.nextTone = sim::Clock::now() + sim::tonePeriod(s.tap->format);
        s.changed.notify_all();
    }
    return std::nullopt;
}

void AudioEngine::stop() {
    sim::count(&sim::EngineCounters::stops);
    sim::EngineState& s = *impl_->state;
    std::unique_lock lock(s.mutex);
    s.running = false;
    s.changed.notify_all();
    // Once this returns outside the tap block, no block is running. The caller must not hold a
    // lock that the block needs, or both wait forever.
    sim::waitOutBlock(s, lock);
}

void InputNode::removeTap(uint32_t bus) {
    sim::EngineState& s = *engine_.impl().state;
    bool removed = false;
    if (bus == 0) {
        std::unique_lock lock(s.mutex);
        // Noted before the reset, as tapsRemoved counts only calls that found a tap. Another bus
        // only adds to removeTapCalls.
        removed = s.tap.has_value();
        s.tap.reset();
        s.changed.notify_all();
        sim::waitOutBlock(s, lock);
    }
    sim::World& w = sim::world();
    std::lock_guard lock(w.mutex);
    ++w.counters.removeTapCalls;
    if (removed) ++w.counters.tapsRemoved;
}

AudioFormat InputNode::outputFormat(uint32_t bus) {
    // Other buses report zero rate and channels, a format that installTap() ignores.
    return bus == 0 ? sim::inputFormat() : sim::deviceFormat(0, 0);
}

void InputNode::installTap(uint32_t bus, uint32_t, const AudioFormat& format, TapBlock block) {
    // Written as a negation so that a NaN rate is refused too. Refused taps are not counted.
    if (bus != 0 || !(format.sampleRate > 0) || format.channelCount == 0) return;
    sim::EngineState& s = *engine_.impl().state;
    {
        std::unique_lock lock(s.mutex);
        // A tap already there is replaced; its block has returned before the new one is called.
        sim::waitOutBlock(s, lock);
        const AudioFormat delivered = sim::deviceFormat(format.sampleRate, format.channelCount);
        s.tap = sim::Tap{delivered, std::make_shared<const TapBlock>(std::move(block))};
        if (s.running) s.nextTone = sim::Clock::now() + sim::tonePeriod(delivered);
        s.changed.notify_all();
    }
    sim::count(&sim::EngineCounters::tapsInstalled);
}

ObserverToken observeConfigurationChange(AudioEngine& engine, std::function<void()> block) {
    sim::EngineState& s = *engine.impl().state;
    {
        std::lock_guard lock(s.mutex);
        // Shared so that a copy posted to the main queue stays valid after the engine is gone; the
        // block may therefore run later than the engine's destruction.
        s.observers.push_back(std::make_shared<const std::function<void()>>(std::move(block)));
    }
    sim::count(&sim::EngineCounters::observers);
    return std::make_shared<int>(0);
}

}  // namespace cv::av
