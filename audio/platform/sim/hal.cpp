// The simulated audio hardware layer behind platform/hal.h.
#include "audio/platform/sim/hal.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <numbers>
#include <thread>
#include <utility>

#include "audio/platform/dispatch.h"
#include "audio/platform/sim/script.h"

namespace cv::hal {

// A string handed out by the 'uid ' read; the reader releases it once.
struct PlatformString {
    // The address of this object is the handle: releaseString() looks it up in Impl's map, which
    // owns the object.
    std::string text;
};

}  // namespace cv::hal

namespace cv::sim {

namespace {

// Indexed by the value of HalOp, so the order must follow the enum. The script's "fail" lines use
// these names.
constexpr std::array<const char*, kHalOpCount> kOpNames = {
    "processObject",
    "tapFormat",
    "defaultOutputDevice",
    "deviceUID",
    "createProcessTap",
    "destroyProcessTap",
    "createAggregateDevice",
    "destroyAggregateDevice",
    "createIOProcIDWithBlock",
    "deviceStart",
    "deviceStop",
    "destroyIOProcID",
    "addPropertyListenerBlock",
    "releaseString",
};

constexpr const char* kDefaultOutputUID = "sim-output";
// Taps, aggregate devices and output devices all draw ids from one counter starting here, so an id
// of one kind never matches another. Zero stands for no object.
constexpr hal::ObjectID kFirstObject = 100;

std::size_t index(HalOp op) {
    return static_cast<std::size_t>(op);
}

// One slot exists per operation, so a new failure replaces the earlier one for the same operation.
struct Failure {
    hal::Status status = 0;
    int nth = 0;  // 0: every call; otherwise calls left until the one that fails
};

// Owned by the map of procs under the world lock. The block is shared so that a cycle can run it
// unlocked while the proc is being destroyed.
struct IOProc {
    hal::ObjectID device = 0;
    std::shared_ptr<dispatch::Queue> queue;
    std::shared_ptr<const hal::IOBlock> block;
    bool running = false;
    // Goes up in deliver() and down when the queued cycle gets its turn, even if the proc has
    // stopped by then.
    int waiting = 0;  // cycles queued that have not had their turn yet
};

// Kept as registered, whatever the object and address; notify() picks out those that watch the
// default output.
struct Listener {
    hal::ObjectID object = 0;
    hal::PropertyAddress address;
    std::shared_ptr<dispatch::Queue> queue;
    std::shared_ptr<const hal::ListenerBlock> block;
};

struct OutputChange {
    std::chrono::milliseconds after{0};
    // Empty means that there is no default output from then on.
    std::optional<std::string> uid;
};

}  // namespace

// Everything the simulated hardware knows, guarded by one mutex that is not recursive. Client
// blocks run from post() with the lock released, so they may call the platform operations
// themselves.
struct HalWorld::Impl {
    mutable std::mutex mutex;
    std::condition_variable idle;
    // Changed under the lock; settle() waits for it to reach zero.
    int pending = 0;  // blocks queued by the sim that have not returned yet

    // The world.
    std::map<int32_t, hal::ObjectID> processes;
    // Devices stay listed after they stop being the default, so their UID can still be read and
    // setOutput() can return to the same id.
    std::map<hal::ObjectID, std::optional<std::string>> outputDevices;  // none: a null UID
    hal::ObjectID defaultOutput = 0;
    av::StreamDescription tapFormat;
    double toneHz = 440;
    bool clock = false;
    std::vector<OutputChange> outputChanges;

    // Failures and what happened.
    std::array<std::optional<Failure>, kHalOpCount> failures;
    std::array<int, kHalOpCount> counts{};
    std::vector<HalCall> journal;
    std::vector<hal::TapDescription> tapDescriptions;
    std::vector<plist::Dictionary> aggregateDescriptions;
    // Strings handed out and not yet released, keyed by the pointer the reader holds.
    std::map<hal::StringRef, std::unique_ptr<hal::PlatformString>> strings;
    int stringsHandedOut = 0;
    int stringsReleased = 0;
    int badReleases = 0;
    // For comparison only: the samples belong to the cycle and may be gone once its block has
    // returned.
    const void* lastDeliveredData = nullptr;

    // Objects.
    hal::ObjectID nextObject = kFirstObject;
    hal::IOProcID nextProc = 1;
    std::map<hal::ObjectID, hal::TapDescription> taps;
    std::map<hal::ObjectID, plist::Dictionary> aggregates;
    std::map<hal::IOProcID, IOProc> procs;
    std::vector<Listener> listeners;

    // The clock of the scripted program.
    bool clockRunning = false;
    bool changesScheduled = false;
    // Frames of the tone made so far. It carries the sine's phase from one cycle to the next.
    uint64_t toneFrame = 0;

    Impl() { setDefaults(); }

    // Takes no lock: the constructor has no other users yet and reset() already holds it. Live
    // taps, devices, procs and listeners are left to reset().
    void setDefaults() {
        processes.clear();
        outputDevices.clear();
        defaultOutput = 0;
        // Comes after the device list is cleared, so the default output gets a new id and ids from
        // before a reset no longer resolve.
        setOutput(std::string(kDefaultOutputUID));
        tapFormat = floatInterleaved(48000, 2);
        toneHz = 440;
        clock = false;
        outputChanges.clear();
        failures = {};
        counts = {};
        journal.clear();
        tapDescriptions.clear();
        aggregateDescriptions.clear();
        stringsHandedOut = stringsReleased = badReleases = 0;
        lastDeliveredData = nullptr;
        toneFrame = 0;
    }

    // Call with the lock held. It changes only the state; listeners hear of it through notify().
    void setOutput(std::optional<std::string> uid) {
        if (!uid) {
            defaultOutput = 0;
            return;
        }
        for (const auto& [id, known] : outputDevices) {
            // Here uid has a value, so a device with a null UID never matches.
            if (known == uid) {
                defaultOutput = id;
                return;
            }
        }
        // A UID seen for the first time gets the next id. Switching from A to B and back to A
        // restores A's first id.
        defaultOutput = nextObject++;
        outputDevices[defaultOutput] = std::move(uid);
    }

    static av::StreamDescription floatInterleaved(double rate, uint32_t channels) {
        av::StreamDescription d;
        d.sampleRate = rate;
        d.formatID = av::kFormatLinearPCM;
        d.formatFlags = av::kFormatFlagIsFloat | av::kFormatFlagIsPacked;
        // Interleaved, so a frame holds one 4-byte sample of every channel: stereo takes 8 bytes.
        // A packet is one frame.
        d.bytesPerPacket = d.bytesPerFrame = 4 * channels;
        d.framesPerPacket = 1;
        d.channelsPerFrame = channels;
        d.bitsPerChannel = 32;
        return d;
    }

    // Counts the call and returns the status it was told to fail with, or 0. Lock held.
    hal::Status enter(HalOp op) {
        // Counted before the failure is looked up, so calls() includes the calls that were made to
        // fail.
        ++counts[index(op)];
        std::optional<Failure>& f = failures[index(op)];
        if (!f) return 0;
        const hal::Status status = f->status;
        if (f->nth == 0) return status;
        // With nth = 3 the count goes 2, 1, 0: two calls pass, the third fails, and the slot is
        // cleared so that later calls pass again.
        if (--f->nth == 0) {
            f.reset();
            return status;
        }
        return 0;
    }

    hal::Status record(HalCall call) {
        // Callers record after the status is final, so the journal holds what the client was told.
        journal.push_back(call);
        return call.status;
    }

    // Queues work on a queue as the platform would, and keeps count until it returns. Lock held.
    void post(const std::shared_ptr<dispatch::Queue>& queue, std::function<void()> work) {
        // Counted before the work is queued, so settle() cannot find zero while a block waits for
        // its turn.
        ++pending;
        // The work must run later on another thread, never inside this call: the caller holds the
        // mutex that the wrapper takes.
        queue->async([this, work = std::move(work)] {
            work();
            {
                const std::lock_guard lock(mutex);
                --pending;
            }
            idle.notify_all();
        });
    }

    // The clock drops a cycle for a proc whose queue is this far behind, as a device overruns
    // when nobody takes its data; cycles that tests deliver are always queued.
    static constexpr int kClockBacklog = 50;

    // Queues one cycle for each running proc and returns how many were queued, which may exceed
    // the blocks that run, as a proc can stop first. All of them read the same samples, kept alive
    // by the shared pointer.
    std::size_t deliver(std::shared_ptr<const std::vector<CycleBuffer>> buffers,
                        bool fromClock = false) {
        const std::lock_guard lock(mutex);
        std::size_t queued = 0;
        for (auto& [id, proc] : procs) {
            // At one cycle every 10 ms, 50 waiting cycles are half a second of sound; beyond that
            // the clock skips the proc.
            if (!proc.running || (fromClock && proc.waiting >= kClockBacklog)) continue;
            ++queued;
            ++proc.waiting;
            // Captures the id and not the proc, which may have been erased from the map by the
            // time the queue gets here.
            post(proc.queue, [this, id = id, buffers] {
                std::shared_ptr<const hal::IOBlock> block;
                std::vector<av::AudioBuffer> list;
                for (const CycleBuffer& b : *buffers) {
                    // The size is in bytes: 480 stereo frames are 960 floats, or 3840 bytes. The
                    // buffer type wants a mutable pointer, but the samples are shared between
                    // procs, so a block must not write to them.
                    list.push_back(av::AudioBuffer{
                        b.numberChannels, static_cast<uint32_t>(b.samples.size() * sizeof(float)),
                        const_cast<float*>(b.samples.data())});
                }
                {
                    const std::lock_guard lock(mutex);
                    const auto it = procs.find(id);
                    if (it != procs.end()) --it->second.waiting;
                    // Stopped or destroyed since: IO cycles have ended for this proc.
                    if (it == procs.end() || !it->second.running) return;
                    // Copied under the lock and called after it, so destroying the proc meanwhile
                    // cannot free the block while it runs.
                    block = it->second.block;
                    lastDeliveredData = list.empty() ? nullptr : list.front().data;
                }
                (*block)(av::AudioBufferList(list));
            });
        }
        return queued;
    }

    // Posts one call per listener of the system object's default-output property and returns their
    // number. The block is told what changed but not the new device, which it has to read itself.
    std::size_t notify() {
        const std::lock_guard lock(mutex);
        std::size_t queued = 0;
        for (const Listener& l : listeners) {
            if (l.object != hal::kSystemObject ||
                l.address.selector != hal::kPropertyDefaultOutputDevice)
                continue;
            ++queued;
            // Holds its own share of the block, so a notice already queued still runs after
            // reset() has dropped the listener.
            post(l.queue, [block = l.block] {
                const hal::PropertyAddress changed{hal::kPropertyDefaultOutputDevice};
                (*block)(1, &changed);
            });
        }
        return queued;
    }

    void applyScript();
    void startClock();  // lock held
    void runClock();
    void runOutputChanges(std::vector<OutputChange> changes);
};

const char* halOpName(HalOp op) {
    return kOpNames[index(op)];
}

// The match is exact, including case. An unknown name gives nothing, and applyScript() then
// ignores the line.
std::optional<HalOp> halOpNamed(std::string_view name) {
    for (std::size_t i = 0; i < kHalOpCount; ++i) {
        if (name == kOpNames[i]) return static_cast<HalOp>(i);
    }
    return std::nullopt;
}

HalWorld::HalWorld() : impl_(std::make_unique<Impl>()) {}
HalWorld::~HalWorld() = default;

HalWorld& halWorld() {
    // Never freed: queue workers and the clock may still reach it while the process ends.
    static HalWorld* const world = [] {
        HalWorld* w = std::make_unique<HalWorld>().release();
        // Applied before any caller gets the world, so the first operation already sees the
        // script. applyScript() must not call halWorld(), which would re-enter this
        // initialization.
        w->impl().applyScript();
        return w;
    }();
    return *world;
}

void HalWorld::reset() {
    // Registrations hold queues; the last owner of a queue joins its worker, which must not
    // happen with the lock held.
    std::map<hal::IOProcID, IOProc> procs;
    std::vector<Listener> listeners;
    std::map<hal::StringRef, std::unique_ptr<hal::PlatformString>> strings;
    // Declared after the three containers and so destroyed before them: the lock is released
    // first, then the old registrations are freed.
    const std::lock_guard lock(impl_->mutex);
    procs.swap(impl_->procs);
    listeners.swap(impl_->listeners);
    strings.swap(impl_->strings);
    impl_->taps.clear();
    impl_->aggregates.clear();
    // The id counters, the pending count and the clock's flags are not touched. New objects never
    // reuse old ids, and queued blocks still count down to zero.
    impl_->setDefaults();
}

void HalWorld::setProcessObject(int32_t pid, hal::ObjectID object) {
    const std::lock_guard lock(impl_->mutex);
    impl_->processes[pid] = object;
}

void HalWorld::setDefaultOutput(std::optional<std::string> uid) {
    const std::lock_guard lock(impl_->mutex);
    impl_->setOutput(std::move(uid));
}

void HalWorld::setDefaultOutputWithNullUID() {
    const std::lock_guard lock(impl_->mutex);
    // Takes a new id on every call, since devices without a UID cannot be told apart by
    // setOutput().
    impl_->defaultOutput = impl_->nextObject++;
    impl_->outputDevices[impl_->defaultOutput] = std::nullopt;
}

void HalWorld::setTapFormat(const av::StreamDescription& description) {
    const std::lock_guard lock(impl_->mutex);
    impl_->tapFormat = description;
}

void HalWorld::setTapFormat(double sampleRate, uint32_t channels) {
    setTapFormat(floatInterleaved(sampleRate, channels));
}

av::StreamDescription HalWorld::floatInterleaved(double sampleRate, uint32_t channels) {
    return Impl::floatInterleaved(sampleRate, channels);
}

void HalWorld::fail(HalOp op, hal::Status status, int nth) {
    const std::lock_guard lock(impl_->mutex);
    // A negative nth becomes 0 and so fails every call until clearFailures() or reset().
    impl_->failures[index(op)] = Failure{status, std::max(nth, 0)};
}

void HalWorld::clearFailures() {
    const std::lock_guard lock(impl_->mutex);
    // Only pending failures go; call counts and the journal keep what already happened.
    impl_->failures = {};
}

int HalWorld::calls(HalOp op) const {
    const std::lock_guard lock(impl_->mutex);
    return impl_->counts[index(op)];
}

std::vector<HalCall> HalWorld::journal() const {
    const std::lock_guard lock(impl_->mutex);
    return impl_->journal;
}

std::vector<hal::TapDescription> HalWorld::tapDescriptions() const {
    // Lists the descriptions of all successful creations since the last reset, including taps
    // destroyed since; liveTaps() counts those that remain.
    const std::lock_guard lock(impl_->mutex);
    return impl_->tapDescriptions;
}

std::vector<plist::Dictionary> HalWorld::aggregateDescriptions() const {
    const std::lock_guard lock(impl_->mutex);
    return impl_->aggregateDescriptions;
}

std::optional<hal::TapDescription> HalWorld::lastTapDescription() const {
    const std::lock_guard lock(impl_->mutex);
    if (impl_->tapDescriptions.empty()) return std::nullopt;
    return impl_->tapDescriptions.back();
}

std::optional<plist::Dictionary> HalWorld::lastAggregateDescription() const {
    const std::lock_guard lock(impl_->mutex);
    if (impl_->aggregateDescriptions.empty()) return std::nullopt;
    return impl_->aggregateDescriptions.back();
}

std::size_t HalWorld::liveTaps() const {
    const std::lock_guard lock(impl_->mutex);
    return impl_->taps.size();
}

std::size_t HalWorld::liveAggregateDevices() const {
    const std::lock_guard lock(impl_->mutex);
    return impl_->aggregates.size();
}

std::size_t HalWorld::liveIOProcs() const {
    const std::lock_guard lock(impl_->mutex);
    return impl_->procs.size();
}

std::size_t HalWorld::runningIOProcs() const {
    const std::lock_guard lock(impl_->mutex);
    // Running means started and not stopped. A proc whose cycles are still queued after a stop no
    // longer counts.
    return static_cast<std::size_t>(std::count_if(impl_->procs.begin(), impl_->procs.end(),
                                                  [](const auto& p) { return p.second.running; }));
}

std::size_t HalWorld::listeners() const {
    const std::lock_guard lock(impl_->mutex);
    return impl_->listeners.size();
}

int HalWorld::stringsHandedOut() const {
    const std::lock_guard lock(impl_->mutex);
    return impl_->stringsHandedOut;
}

int HalWorld::stringsReleased() const {
    const std::lock_guard lock(impl_->mutex);
    return impl_->stringsReleased;
}

int HalWorld::badReleases() const {
    const std::lock_guard lock(impl_->mutex);
    return impl_->badReleases;
}

const void* HalWorld::lastDeliveredData() const {
    const std::lock_guard lock(impl_->mutex);
    return impl_->lastDeliveredData;
}

// Returns once the cycles are queued, not when the blocks have run; call settle() before looking
// at their effects.
std::size_t HalWorld::deliverCycle(std::vector<CycleBuffer> buffers) {
    return impl_->deliver(std::make_shared<const std::vector<CycleBuffer>>(std::move(buffers)));
}

std::size_t HalWorld::deliverCycle(std::vector<float> interleaved, uint32_t channels) {
    std::vector<CycleBuffer> buffers;
    buffers.push_back(CycleBuffer{channels, std::move(interleaved)});
    return deliverCycle(std::move(buffers));
}

std::size_t HalWorld::notifyDefaultOutputChanged() {
    return impl_->notify();
}

std::size_t HalWorld::changeDefaultOutput(std::optional<std::string> uid) {
    // The state changes before the notice is queued, so a listener that reads the default output
    // does not get the old one.
    setDefaultOutput(std::move(uid));
    return notifyDefaultOutputChanged();
}

bool HalWorld::settle(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(impl_->mutex);
    // True once all posted blocks, cycles and notices alike, have returned. Calling it from such a
    // block cannot succeed, because that block itself is still counted.
    return impl_->idle.wait_for(lock, timeout, [&] { return impl_->pending == 0; });
}

void HalWorld::setClock(bool on) {
    const std::lock_guard lock(impl_->mutex);
    impl_->clock = on;
    // Without a running proc nothing starts yet; setRunning() starts the clock with the first
    // successful device start. Turning it off leaves the thread alive but idle.
    if (on && std::any_of(impl_->procs.begin(), impl_->procs.end(),
                          [](const auto& p) { return p.second.running; }))
        impl_->startClock();
}

void HalWorld::setTone(double hz) {
    const std::lock_guard lock(impl_->mutex);
    impl_->toneHz = hz;
}

// ---- The script and the clock of the test-only program ----

namespace {

hal::Status statusText(const std::string& text) {
    // Base 0 accepts decimal, hexadecimal and octal: "0x10" gives 16. Text without a number gives
    // 0, which enter() reports as success.
    return static_cast<hal::Status>(std::strtol(text.c_str(), nullptr, 0));
}

}  // namespace

void HalWorld::Impl::applyScript() {
    const std::lock_guard lock(mutex);
    // Unit tests run without the variable and keep the defaults, with the clock off.
    if (std::getenv("CVAUDIO_SIM_SCRIPT") == nullptr) return;
    clock = true;
    for (const ScriptLine& line : scriptLines()) {
        // Lines for other parts of the simulation are passed over, and so are hal lines with an
        // unknown word or too few words.
        if (line.key != "hal" || line.words.empty()) continue;
        const std::vector<std::string>& w = line.words;
        const std::string& what = w[0];
        if (what == "fail" && w.size() >= 3) {
            if (const auto op = halOpNamed(w[1])) {
                // Without a fourth word every call fails; "fail deviceStart 5 2" makes only the
                // second start return 5.
                const int nth = w.size() >= 4 ? std::atoi(w[3].c_str()) : 0;
                failures[index(*op)] = Failure{statusText(w[2]), std::max(nth, 0)};
            }
        } else if (what == "output" && w.size() >= 2) {
            // The word "none" means no default output, so a device cannot be given that name here.
            setOutput(w[1] == "none" ? std::nullopt : std::optional<std::string>(w[1]));
        } else if (what == "process" && w.size() >= 3) {
            const int32_t pid = w[1] == "parent" ? getppid() : getpid();
            // Any other word in place of "parent" or "self" leaves the map alone, though a pid was
            // picked above.
            if (w[1] == "parent" || w[1] == "self")
                processes[pid] = static_cast<hal::ObjectID>(std::strtoul(w[2].c_str(), nullptr, 0));
        } else if (what == "format" && w.size() >= 3) {
            tapFormat = floatInterleaved(std::strtod(w[1].c_str(), nullptr),
                                         static_cast<uint32_t>(std::atoi(w[2].c_str())));
        } else if (what == "tone" && w.size() >= 2) {
            toneHz = std::strtod(w[1].c_str(), nullptr);
        } else if (what == "outputchange" && w.size() >= 3) {
            // Kept in script order here; runOutputChanges() sorts them by time.
            outputChanges.push_back(
                OutputChange{std::chrono::milliseconds(std::atol(w[1].c_str())),
                             w[2] == "none" ? std::nullopt : std::optional<std::string>(w[2])});
        }
    }
}

void HalWorld::Impl::startClock() {
    if (!clockRunning) {
        clockRunning = true;
        std::thread([this] { runClock(); }).detach();
    }
    if (!changesScheduled && !outputChanges.empty()) {
        // The thread gets its own copy of the list, so a reset() that clears the original does not
        // disturb changes already under way.
        changesScheduled = true;
        std::thread([this, changes = outputChanges] { runOutputChanges(changes); }).detach();
    }
}

void HalWorld::Impl::runClock() {
    using namespace std::chrono;
    // The first cycle comes 10 ms after the start, not at once.
    auto next = steady_clock::now();
    for (;;) {
        next += milliseconds(10);
        std::this_thread::sleep_until(next);
        std::vector<float> samples;
        uint32_t channels = 0;
        {
            const std::lock_guard lock(mutex);
            if (!clock) continue;
            const double rate = tapFormat.sampleRate;
            channels = tapFormat.channelsPerFrame;
            // Rounded to whole frames: 44100 Hz gives 441 and 11025 Hz gives 110. A rate below 50
            // Hz rounds to none, and the cycle is skipped.
            const auto frames = static_cast<uint64_t>(std::llround(rate * 0.01));
            if (channels == 0 || frames == 0) continue;
            samples.resize(frames * channels);
            for (uint64_t i = 0; i < frames; ++i) {
                const double t = static_cast<double>(toneFrame + i) / rate;
                const auto v =
                    static_cast<float>(0.1 * std::sin(2 * std::numbers::pi * toneHz * t));
                // Each channel of the frame gets the same value. Frame 3 of a stereo cycle fills
                // samples 6 and 7.
                std::fill_n(samples.begin() + static_cast<std::ptrdiff_t>(i * channels), channels,
                            v);
            }
            toneFrame += frames;
        }
        std::vector<CycleBuffer> buffers;
        buffers.push_back(CycleBuffer{channels, std::move(samples)});
        // Passing true lets deliver() skip procs that have fallen too far behind, so a blocked
        // queue cannot pile up samples without end.
        deliver(std::make_shared<const std::vector<CycleBuffer>>(std::move(buffers)), true);
    }
}

void HalWorld::Impl::runOutputChanges(std::vector<OutputChange> changes) {
    // Sleeping until an earlier time returns at once, so unsorted changes would come late. The
    // stable sort applies equal times in script order.
    std::stable_sort(changes.begin(), changes.end(),
                     [](const auto& a, const auto& b) { return a.after < b.after; });
    const auto start = std::chrono::steady_clock::now();
    for (OutputChange& change : changes) {
        std::this_thread::sleep_until(start + change.after);
        {
            const std::lock_guard lock(mutex);
            setOutput(std::move(change.uid));
        }
        // notify() locks for itself, so the lock around setOutput() has to be gone by now.
        notify();
    }
}

}  // namespace cv::sim

// ---- The platform operations ----

namespace cv::hal {

using sim::HalCall;
using sim::HalOp;

namespace {

sim::HalWorld::Impl& world() {
    return sim::halWorld().impl();
}

// Tells which operation a property read counts as. A selector without one is refused before
// enter(), so it is neither counted nor journaled.
std::optional<HalOp> readOp(uint32_t selector) {
    switch (selector) {
        case kPropertyTranslatePIDToProcessObject:
            return HalOp::ProcessObject;
        case kPropertyTapFormat:
            return HalOp::TapFormat;
        case kPropertyDefaultOutputDevice:
            return HalOp::DefaultOutputDevice;
        case kPropertyDeviceUID:
            return HalOp::DeviceUID;
        default:
            return std::nullopt;
    }
}

}  // namespace

Status getPropertyData(ObjectID object, const PropertyAddress& address, uint32_t qualifierSize,
                       const void* qualifier, uint32_t& dataSize, void* data) {
    sim::HalWorld::Impl& w = world();
    const std::lock_guard lock(w.mutex);
    const std::optional<HalOp> op = readOp(address.selector);
    if (!op) return kStatusUnknownProperty;
    // The call notes dataSize as the caller passed it, before put() overwrites it. An injected
    // failure is decided here and wins over all the checks below.
    HalCall call{*op, object, 0, qualifierSize, qualifier != nullptr, dataSize, w.enter(*op)};
    if (call.status != 0) return w.record(call);
    if (address.scope != kScopeGlobal || address.element != kElementMain) {
        call.status = kStatusUnknownProperty;
        return w.record(call);
    }
    auto put = [&](const void* value, uint32_t size) {
        // A larger buffer is accepted, and dataSize then shrinks to the bytes written. On failure
        // both data and dataSize stay as they were.
        if (data == nullptr || dataSize < size) return kStatusBadPropertySize;
        std::memcpy(data, value, size);
        dataSize = size;
        return kStatusOK;
    };
    switch (*op) {
        case HalOp::ProcessObject: {
            if (object != kSystemObject) {
                call.status = kStatusBadObject;
            } else if (qualifier == nullptr || qualifierSize != sizeof(int32_t)) {
                // The qualifier carries the pid to look up and must be exactly 4 bytes.
                call.status = kStatusBadPropertySize;
            } else {
                int32_t pid = 0;
                std::memcpy(&pid, qualifier, sizeof pid);
                const auto it = w.processes.find(pid);
                // An unknown pid is not an error: the read succeeds and gives object 0.
                const ObjectID result = it == w.processes.end() ? 0 : it->second;
                call.status = put(&result, sizeof result);
            }
            break;
        }
        case HalOp::TapFormat: {
            if (!w.taps.contains(object)) {
                call.status = kStatusBadObject;
            } else {
                // Every live tap reports the same format, the one currently set in the world.
                call.status = put(&w.tapFormat, sizeof w.tapFormat);
            }
            break;
        }
        case HalOp::DefaultOutputDevice: {
            if (object != kSystemObject) {
                call.status = kStatusBadObject;
            } else {
                call.status = put(&w.defaultOutput, sizeof w.defaultOutput);
            }
            break;
        }
        case HalOp::DeviceUID: {
            const auto it = w.outputDevices.find(object);
            if (it == w.outputDevices.end()) {
                call.status = kStatusBadObject;
            } else if (data == nullptr || dataSize < sizeof(StringRef)) {
                // Checked before a string is made; otherwise a failed read would leave a string
                // that nobody was given and nobody can release.
                call.status = kStatusBadPropertySize;
            } else {
                StringRef ref = nullptr;
                // A device without a UID succeeds with a null reference, and nothing counts as
                // handed out.
                if (it->second) {
                    auto text = std::make_unique<PlatformString>(PlatformString{*it->second});
                    // Taken before ownership moves into the map; the object stays at this address
                    // until it is released.
                    ref = text.get();
                    w.strings.emplace(ref, std::move(text));
                    ++w.stringsHandedOut;
                }
                call.status = put(&ref, sizeof ref);
            }
            break;
        }
        default:
            break;
    }
    return w.record(call);
}

std::string stringText(StringRef string) {
    // Reads without the lock, so the caller must not have released the string yet. Null reads as
    // empty text.
    return string == nullptr ? std::string() : string->text;
}

void releaseString(StringRef string) {
    std::unique_ptr<PlatformString> released;  // freed after the lock is let go
    sim::HalWorld::Impl& w = world();
    const std::lock_guard lock(w.mutex);
    (void)w.enter(HalOp::ReleaseString);
    const auto it = w.strings.find(string);
    // A null, unknown or already released reference ends up here. An injected failure status is
    // ignored, so it never keeps a string from being freed.
    if (it == w.strings.end()) {
        ++w.badReleases;
        return;
    }
    released = std::move(it->second);
    w.strings.erase(it);
    ++w.stringsReleased;
}

Status createProcessTap(const TapDescription& description, ObjectID& tapID) {
    sim::HalWorld::Impl& w = world();
    const std::lock_guard lock(w.mutex);
    HalCall call{HalOp::CreateProcessTap, 0, 0, 0, false, 0, w.enter(HalOp::CreateProcessTap)};
    // On failure tapID is not written, so the caller's variable keeps its old value.
    if (call.status == 0) {
        call.object = w.nextObject++;
        w.taps[call.object] = description;
        w.tapDescriptions.push_back(description);
        tapID = call.object;
    }
    return w.record(call);
}

Status destroyProcessTap(ObjectID tapID) {
    sim::HalWorld::Impl& w = world();
    const std::lock_guard lock(w.mutex);
    HalCall call{HalOp::DestroyProcessTap,         tapID, 0, 0, false, 0,
                 w.enter(HalOp::DestroyProcessTap)};
    // An injected failure leaves the tap alive, to be counted by liveTaps(). Destroying a tap
    // twice gives a bad object the second time.
    if (call.status == 0) call.status = w.taps.erase(tapID) == 1 ? kStatusOK : kStatusBadObject;
    return w.record(call);
}

Status createAggregateDevice(const plist::Dictionary& description, ObjectID& deviceID) {
    sim::HalWorld::Impl& w = world();
    const std::lock_guard lock(w.mutex);
    HalCall call{HalOp::CreateAggregateDevice,         0, 0, 0, false, 0,
                 w.enter(HalOp::CreateAggregateDevice)};
    if (call.status == 0) {
        call.object = w.nextObject++;
        w.aggregates[call.object] = description;
        // A second copy for the tests, which outlives the device itself.
        w.aggregateDescriptions.push_back(description);
        deviceID = call.object;
    }
    return w.record(call);
}

Status destroyAggregateDevice(ObjectID deviceID) {
    std::vector<sim::IOProc> gone;  // may hold a queue's last owner: dropped after unlocking
    sim::HalWorld::Impl& w = world();
    const std::lock_guard lock(w.mutex);
    HalCall call{HalOp::DestroyAggregateDevice,         deviceID, 0, 0, false, 0,
                 w.enter(HalOp::DestroyAggregateDevice)};
    if (call.status == 0) {
        // Only aggregate devices can be destroyed; the id of an output device is a bad object
        // here.
        if (w.aggregates.erase(deviceID) == 1) {
            // The device's IO procs go with it.
            for (auto it = w.procs.begin(); it != w.procs.end();) {
                if (it->second.device == deviceID) {
                    // Moved out and not just erased, because freeing the last owner of a queue
                    // joins its worker, and that worker may need the lock to finish.
                    gone.push_back(std::move(it->second));
                    it = w.procs.erase(it);
                } else {
                    ++it;
                }
            }
        } else {
            call.status = kStatusBadObject;
        }
    }
    return w.record(call);
}

Status createIOProcIDWithBlock(IOProcID& procID, ObjectID device,
                               std::shared_ptr<dispatch::Queue> queue, IOBlock block) {
    sim::HalWorld::Impl& w = world();
    const std::lock_guard lock(w.mutex);
    HalCall call{HalOp::CreateIOProcIDWithBlock,         device, 0, 0, false, 0,
                 w.enter(HalOp::CreateIOProcIDWithBlock)};
    if (call.status == 0) {
        // An output device's id is refused, so a client has to create an aggregate device before
        // it can register a proc.
        if (!w.aggregates.contains(device)) {
            call.status = kStatusBadObject;
        } else if (queue == nullptr || !block) {
            call.status = kStatusIllegalOperation;
        } else {
            // Ids start at 1, so a procID of 0 in the journal means that the call concerned no
            // proc. The new proc stays silent until deviceStart().
            call.procID = w.nextProc++;
            w.procs[call.procID] = sim::IOProc{
                device, std::move(queue), std::make_shared<const IOBlock>(std::move(block)), false};
            procID = call.procID;
        }
    }
    return w.record(call);
}

namespace {

// Shared by start and stop, which differ only in the operation counted and the flag set. Repeating
// either one succeeds.
Status setRunning(HalOp op, ObjectID device, IOProcID procID, bool running) {
    sim::HalWorld::Impl& w = world();
    const std::lock_guard lock(w.mutex);
    HalCall call{op, device, procID, 0, false, 0, w.enter(op)};
    if (call.status == 0) {
        const auto it = w.procs.find(procID);
        // The proc must belong to the device named; a valid proc id with another device is a bad
        // object.
        if (it == w.procs.end() || it->second.device != device) {
            call.status = kStatusBadObject;
        } else {
            // A stop takes effect at once for queued cycles, which check the flag when their turn
            // comes. It does not wait for a block that is already running.
            it->second.running = running;
            if (running && w.clock) w.startClock();
        }
    }
    return w.record(call);
}

}  // namespace

Status deviceStart(ObjectID device, IOProcID procID) {
    return setRunning(HalOp::DeviceStart, device, procID, true);
}

Status deviceStop(ObjectID device, IOProcID procID) {
    return setRunning(HalOp::DeviceStop, device, procID, false);
}

Status destroyIOProcID(ObjectID device, IOProcID procID) {
    std::optional<sim::IOProc> gone;  // may hold a queue's last owner: dropped after unlocking
    sim::HalWorld::Impl& w = world();
    const std::lock_guard lock(w.mutex);
    HalCall call{HalOp::DestroyIOProcID,         device, procID, 0, false, 0,
                 w.enter(HalOp::DestroyIOProcID)};
    if (call.status == 0) {
        const auto it = w.procs.find(procID);
        if (it == w.procs.end() || it->second.device != device) {
            call.status = kStatusBadObject;
        } else {
            // Works on a running proc too: its queued cycles no longer find it in the map and end
            // without calling the block.
            gone = std::move(it->second);
            w.procs.erase(it);
        }
    }
    return w.record(call);
}

Status addPropertyListenerBlock(ObjectID object, const PropertyAddress& address,
                                std::shared_ptr<dispatch::Queue> queue, ListenerBlock block) {
    sim::HalWorld::Impl& w = world();
    const std::lock_guard lock(w.mutex);
    HalCall call{HalOp::AddPropertyListenerBlock,         object, 0, 0, false, 0,
                 w.enter(HalOp::AddPropertyListenerBlock)};
    if (call.status == 0) {
        if (queue == nullptr || !block) {
            call.status = kStatusIllegalOperation;
        } else {
            // Registering twice gives two entries, and each of them is notified. The object is not
            // checked, so a listener for anything but the default output is accepted and never
            // called.
            w.listeners.push_back(
                sim::Listener{object, address, std::move(queue),
                              std::make_shared<const ListenerBlock>(std::move(block))});
        }
    }
    return w.record(call);
}

}  // namespace cv::hal
