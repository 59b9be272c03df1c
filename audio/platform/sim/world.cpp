// The simulated hardware world: its set-up from a test or the script, what tests read back, and
// the IO cycles and notifications they drive.
#include "audio/platform/sim/world.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

namespace cv::sim {

namespace {

// The order must be that of HalOp, whose values index this table. A list that is too short would
// still compile and leave null pointers at the end, which halOpNamed() would then compare as
// strings.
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

// The same position serves kOpNames, failures and counts.
std::size_t index(HalOp op) {
    return static_cast<std::size_t>(op);
}

bool anyRunning(const std::map<hal::IOProcID, IOProc>& procs) {
    return std::any_of(procs.begin(), procs.end(), [](const auto& p) { return p.second.running; });
}

}  // namespace

const char* halOpName(HalOp op) {
    return kOpNames[index(op)];
}

std::optional<HalOp> halOpNamed(std::string_view name) {
    for (std::size_t i = 0; i < kHalOpCount; ++i) {
        if (name == kOpNames[i]) return static_cast<HalOp>(i);
    }
    return std::nullopt;
}

// ---- The state ----

void HalWorld::Impl::setDefaults() {
    processes.clear();
    outputDevices.clear();
    defaultOutput = 0;
    // With the device map just emptied, this creates a new device. nextObject is not reset, so ids
    // from before a reset() are not handed out again.
    setOutput(std::string(kDefaultOutputUID));
    tapFormat = av::floatStreamDescription(48000, 2);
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

// A UID seen before gets its old object id back, as devices stay in the map when they stop being
// the default. In a new world "sim-output" is 100; switching to "usb" creates 101, and switching
// back gives 100 again.
void HalWorld::Impl::setOutput(std::optional<std::string> uid) {
    if (!uid) {
        defaultOutput = 0;
        return;
    }
    for (const auto& [id, known] : outputDevices) {
        // uid is set at this point, so a device with a null UID cannot match.
        if (known == uid) {
            defaultOutput = id;
            return;
        }
    }
    defaultOutput = nextObject++;
    outputDevices[defaultOutput] = std::move(uid);
}

// Takes no lock: halWorld() calls it before any other thread can reach the world. Settings the
// script leaves out keep their defaults, except the clock, which a script always turns on.
void HalWorld::Impl::apply(const Script::Hal& script) {
    clock = true;
    for (const Script::Failure& f : script.failures)
        failures[index(f.op)] = Failure{f.status, f.nth};
    if (script.output) setOutput(*script.output);
    for (const Script::Process& p : script.processes)
        processes[p.parent ? getppid() : getpid()] = p.object;
    if (script.format)
        tapFormat = av::floatStreamDescription(script.format->rate, script.format->channels);
    toneHz = script.tone.value_or(toneHz);
    outputChanges = script.outputChanges;
}

// Every call is counted, failing or not. With nth = 2 the first call lowers it to 1 and returns 0,
// the second reaches 0, returns the status and clears the entry, and the third succeeds.
hal::Status HalWorld::Impl::enter(HalOp op) {
    ++counts[index(op)];
    std::optional<Failure>& f = failures[index(op)];
    if (!f) return 0;
    // Copied out because f.reset() below destroys the entry.
    const hal::Status status = f->status;
    if (f->nth == 0) return status;
    if (--f->nth == 0) {
        f.reset();
        return status;
    }
    return 0;
}

// Call with the mutex held, as pending is changed here. The count rises before the work is queued,
// so settle() cannot see zero while a block is on its way. The work itself runs without the lock.
void HalWorld::Impl::post(const std::shared_ptr<dispatch::Queue>& queue,
                          std::function<void()> work) {
    ++pending;
    queue->async([this, work = std::move(work)] {
        work();
        {
            // Lowered only after work() has returned, so settle() also waits for the callback
            // itself.
            const std::lock_guard lock(mutex);
            --pending;
        }
        idle.notify_all();
    });
}

// The clock drops a cycle for a proc whose queue is this far behind, as a device overruns when
// nobody takes its data; cycles that tests deliver are always queued.
constexpr int kClockBacklog = 50;

// Returns how many procs had the cycle queued, not how many ran it: a proc stopped before its turn
// is skipped. All procs share one set of samples, kept alive by the queued blocks.
std::size_t HalWorld::Impl::deliver(std::shared_ptr<const std::vector<CycleBuffer>> buffers,
                                    bool fromClock) {
    const std::lock_guard lock(mutex);
    std::size_t queued = 0;
    for (auto& [id, proc] : procs) {
        if (!proc.running || (fromClock && proc.waiting >= kClockBacklog)) continue;
        ++queued;
        ++proc.waiting;
        // Holds the id rather than a reference, because the proc may be erased before the block
        // runs; it is looked up again then.
        post(proc.queue, [this, id = id, buffers] {
            std::shared_ptr<const hal::IOBlock> block;
            std::vector<av::AudioBuffer> list;
            for (const CycleBuffer& b : *buffers) {
                // The size is in bytes: 960 floats give 3840. The list only points into the shared
                // samples and does not own them.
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
                // Sharing ownership lets the block be called after the lock is released, even if
                // its proc is destroyed meanwhile, and lets it call back into the sim without
                // deadlock.
                block = it->second.block;
                lastDeliveredData = list.empty() ? nullptr : list.front().data;
            }
            (*block)(av::AudioBufferList(list));
        });
    }
    return queued;
}

// Tells the listeners whether or not the default output really changed, and returns how many were
// queued.
std::size_t HalWorld::Impl::notify() {
    const std::lock_guard lock(mutex);
    std::size_t queued = 0;
    for (const Listener& l : listeners) {
        if (l.object != hal::kSystemObject ||
            l.address.selector != hal::kPropertyDefaultOutputDevice)
            continue;
        ++queued;
        // Unlike an IO cycle, a queued notification is not checked again: it runs even if the
        // listener has been dropped since.
        post(l.queue, [block = l.block] {
            const hal::PropertyAddress changed{hal::kPropertyDefaultOutputDevice};
            (*block)(1, &changed);
        });
    }
    return queued;
}

// ---- The interface tests use ----

HalWorld::HalWorld() : impl_(std::make_unique<Impl>()) {}
HalWorld::~HalWorld() = default;

HalWorld& halWorld() {
    // Never freed: queue workers and the clock may still reach it while the process ends.
    static HalWorld* const world = [] {
        HalWorld* w = std::make_unique<HalWorld>().release();
        // Without a script the world keeps its defaults and the clock stays off, so cycles come
        // from the tests.
        if (const auto& s = script()) w->impl().apply(s->hal);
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
    // Declared after the three containers on purpose: locals are destroyed in reverse order, so
    // the mutex is released before the old registrations go.
    const std::lock_guard lock(impl_->mutex);
    procs.swap(impl_->procs);
    listeners.swap(impl_->listeners);
    strings.swap(impl_->strings);
    impl_->taps.clear();
    impl_->aggregates.clear();
    // pending is left alone, since blocks already queued will still count it down.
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

// The default device exists here, with a nonzero id, but its UID reads as null;
// setDefaultOutput(std::nullopt) instead leaves no device at all. Each call makes a new object.
void HalWorld::setDefaultOutputWithNullUID() {
    const std::lock_guard lock(impl_->mutex);
    impl_->defaultOutput = impl_->nextObject++;
    impl_->outputDevices[impl_->defaultOutput] = std::nullopt;
}

void HalWorld::setTapFormat(const av::StreamDescription& description) {
    const std::lock_guard lock(impl_->mutex);
    impl_->tapFormat = description;
}

void HalWorld::setTapFormat(double sampleRate, uint32_t channels) {
    setTapFormat(av::floatStreamDescription(sampleRate, channels));
}

void HalWorld::fail(HalOp op, hal::Status status, int nth) {
    const std::lock_guard lock(impl_->mutex);
    // A negative nth is raised to 0, every call; enter() would otherwise count it further down and
    // never reach the failing call.
    impl_->failures[index(op)] = Failure{status, std::max(nth, 0)};
}

void HalWorld::clearFailures() {
    const std::lock_guard lock(impl_->mutex);
    impl_->failures = {};
}

void HalWorld::setClock(bool on) {
    const std::lock_guard lock(impl_->mutex);
    impl_->clock = on;
    // With no proc running, only the flag is set here. startClock() expects the lock that is held.
    if (on && anyRunning(impl_->procs)) impl_->startClock();
}

void HalWorld::setTone(double hz) {
    const std::lock_guard lock(impl_->mutex);
    impl_->toneHz = hz;
}

// Everything is copied under one lock, so the figures belong to the same moment. The values are
// positional and must follow the order in HalRecord.
HalRecord HalWorld::record() const {
    const Impl& w = *impl_;
    const std::lock_guard lock(w.mutex);
    return HalRecord{
        w.counts,
        w.journal,
        w.tapDescriptions,
        w.aggregateDescriptions,
        w.taps.size(),
        w.aggregates.size(),
        w.procs.size(),
        static_cast<std::size_t>(std::count_if(w.procs.begin(), w.procs.end(),
                                               [](const auto& p) { return p.second.running; })),
        w.listeners.size(),
        w.stringsHandedOut,
        w.stringsReleased,
        w.badReleases,
        w.lastDeliveredData};
}

std::size_t HalWorld::deliverCycle(std::vector<CycleBuffer> buffers) {
    // No lock here: deliver() takes the mutex itself, and it is not recursive.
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
    // The device changes before the listeners are queued, so a listener that reads the default
    // output finds the new one.
    setDefaultOutput(std::move(uid));
    return notifyDefaultOutputChanged();
}

// Returns false if blocks are still pending at the timeout. Do not call it from a block the sim
// queued: that block counts as pending itself, so the wait could only time out.
bool HalWorld::settle(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(impl_->mutex);
    return impl_->idle.wait_for(lock, timeout, [&] { return impl_->pending == 0; });
}

}  // namespace cv::sim
