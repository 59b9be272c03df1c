// Aggregate devices and their IO procs on PipeWire: a device reads its tap's capture, which
// records every played stream ("master", when given, must name a sink, and only names the
// device); each running IO proc gets the capture's pieces on the data thread, as they come. As
// on the pulse path the capture belongs to the tap: a device rebuilt when the default output
// changes finds it still running for kLinger, holding what it recorded meanwhile, so that a
// rebuild neither loses nor repeats a piece; past kLinger with no proc running, or when the tap
// is destroyed, its streams go.
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "audio/platform/hal.h"
#include "audio/platform/pipewire/backend.h"
#include "audio/platform/pipewire/connection.h"
#include "audio/platform/pipewire/objects.h"
#include "audio/platform/pipewire/process_tap.h"
#include "audio/platform/pipewire/tap_capture.h"

namespace cv::pipewire {

namespace {

struct IOProc {
    hal::IOProcID id = 0;
    hal::IOBlock block;
    bool running = false;
};

struct Aggregate {
    hal::ObjectID id = 0;
    std::shared_ptr<const Tap> tap;
    std::map<hal::IOProcID, std::shared_ptr<IOProc>> procs;
};

constexpr std::chrono::milliseconds kLinger{2000};

struct TapRun {
    std::unique_ptr<TapCapture> capture;
    double rate = 0;
    // Pieces recorded while no IO proc ran, oldest first, at most kLinger of them.
    std::deque<std::vector<float>> held;
    std::size_t heldSamples = 0;
    spa_source* linger = nullptr;  // armed while no IO proc runs
};

// Changed with the loop locked and `data` held; the data thread reads it with `data` held
// alone. A capture is never made or destroyed with `data` held: its streams wait for the data
// thread, which may be waiting for `data`.
struct Registry {
    std::mutex data;
    std::map<hal::ObjectID, std::shared_ptr<Aggregate>> devices;
    std::map<hal::ObjectID, std::unique_ptr<TapRun>> runs;  // by tap
    hal::IOProcID nextProc = 1;
};

Registry& registry() {
    static Registry& r = *std::make_unique<Registry>().release();
    return r;
}

pw_loop* loop() {
    return pw_thread_loop_get_loop(Connection::instance().loop());
}

std::shared_ptr<Aggregate> find(hal::ObjectID id) {
    auto it = registry().devices.find(id);
    return it == registry().devices.end() ? nullptr : it->second;
}

std::shared_ptr<IOProc> findProc(const std::shared_ptr<Aggregate>& device, hal::IOProcID id) {
    if (!device) return nullptr;
    auto it = device->procs.find(id);
    return it == device->procs.end() ? nullptr : it->second;
}

const std::string* textAt(const plist::Dictionary& d, const char* key) {
    auto it = d.find(key);
    return it == d.end() ? nullptr : it->second.text();
}

const std::string* tapUID(const plist::Dictionary& description) {
    auto it = description.find(hal::kAggregateTapListKey);
    if (it == description.end() || !it->second.array() || it->second.array()->empty())
        return nullptr;
    const plist::Dictionary* sub = it->second.array()->front().dictionary();
    return sub ? textAt(*sub, hal::kSubTapUIDKey) : nullptr;
}

// `data` held. A block never waits (its frames are written without blocking), and a hand-off to
// another thread would cost more than the block itself.
bool deliver(hal::ObjectID tapID, std::vector<float>& samples) {
    const av::AudioBuffer buffer{Tap::kChannels, uint32_t(samples.size() * sizeof(float)),
                                 samples.data()};
    bool delivered = false;
    for (const auto& [_, device] : registry().devices) {
        if (device->tap->id != tapID) continue;
        for (const auto& [_, proc] : device->procs) {
            if (!proc->running) continue;
            proc->block(av::AudioBufferList(&buffer, 1));
            delivered = true;
        }
    }
    return delivered;
}

bool anyRunning(hal::ObjectID tapID) {
    for (const auto& [_, device] : registry().devices) {
        if (device->tap->id != tapID) continue;
        for (const auto& [_, proc] : device->procs)
            if (proc->running) return true;
    }
    return false;
}

TapRun* runOf(hal::ObjectID tapID) {
    auto it = registry().runs.find(tapID);
    return it == registry().runs.end() ? nullptr : it->second.get();
}

// `data` held: the run taken out of the registry, to be destroyed once `data` is let go.
std::unique_ptr<TapRun> takeRun(hal::ObjectID tapID) {
    auto it = registry().runs.find(tapID);
    if (it == registry().runs.end()) return nullptr;
    std::unique_ptr<TapRun> run = std::move(it->second);
    registry().runs.erase(it);
    if (run->linger) pw_loop_destroy_source(loop(), run->linger);
    run->linger = nullptr;
    return run;
}

void onCapture(hal::ObjectID tapID, std::vector<float> samples) {
    std::lock_guard lock(registry().data);
    TapRun* run = runOf(tapID);
    if (!run) return;
    // What was held while no IO proc ran goes first, in order.
    while (!run->held.empty() && anyRunning(tapID)) {
        std::vector<float> piece = std::move(run->held.front());
        run->held.pop_front();
        run->heldSamples -= piece.size();
        deliver(tapID, piece);
    }
    if (deliver(tapID, samples)) return;
    run->heldSamples += samples.size();
    run->held.push_back(std::move(samples));
    const auto most = std::size_t(double(kLinger.count()) * 1e-3 * Tap::kChannels * run->rate);
    while (run->heldSamples > most && !run->held.empty()) {
        run->heldSamples -= run->held.front().size();
        run->held.pop_front();
    }
}

void onLingerOver(void* data, uint64_t) {
    const hal::ObjectID tapID = hal::ObjectID(reinterpret_cast<uintptr_t>(data));
    std::unique_ptr<TapRun> ended;
    {
        std::lock_guard lock(registry().data);
        if (!anyRunning(tapID)) ended = takeRun(tapID);
    }
}

// Loop locked, `data` not held.
void updateCapture(const std::shared_ptr<const Tap>& tap) {
    std::unique_lock lock(registry().data);
    TapRun* run = runOf(tap->id);
    if (!anyRunning(tap->id)) {
        if (run && !run->linger) {
            void* key = reinterpret_cast<void*>(uintptr_t(tap->id));
            run->linger = pw_loop_add_timer(loop(), &onLingerOver, key);
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(kLinger).count();
            timespec once{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
            timespec never{0, 0};
            if (run->linger) pw_loop_update_timer(loop(), run->linger, &once, &never, false);
        }
        return;
    }
    if (run) {
        if (run->linger) pw_loop_destroy_source(loop(), run->linger);
        run->linger = nullptr;
        return;
    }
    lock.unlock();
    auto made = std::make_unique<TapRun>();
    made->rate = tap->rate;
    const hal::ObjectID tapID = tap->id;
    made->capture = std::make_unique<TapCapture>(
        tap, [tapID](std::vector<float> samples) { onCapture(tapID, std::move(samples)); });
    lock.lock();
    registry().runs[tapID] = std::move(made);
}

hal::Status setRunning(hal::ObjectID deviceID, hal::IOProcID procID, bool running) {
    std::shared_ptr<Aggregate> device;
    {
        std::lock_guard lock(registry().data);
        device = find(deviceID);
        auto proc = findProc(device, procID);
        if (!proc) return hal::kStatusBadObject;
        if (running && !Connection::instance().current()) return hal::kStatusNotRunning;
        proc->running = running;
    }
    updateCapture(device->tap);
    return hal::kStatusOK;
}

}  // namespace

hal::Status Backend::createAggregateDevice(const plist::Dictionary& description,
                                           hal::ObjectID& deviceID) {
    const std::string* uid = tapUID(description);
    if (!uid) return hal::kStatusIllegalOperation;
    auto tap = findTapByUID(*uid);
    if (!tap) return hal::kStatusBadObject;
    Connection::Lock lock;
    if (!Connection::instance().core()) return hal::kStatusNotRunning;
    if (const std::string* master = textAt(description, hal::kAggregateMainSubDeviceKey)) {
        const Node* sink = Connection::instance().graph().nodeByName(*master);
        if (!sink || !sink->isSink()) return hal::kStatusBadObject;
    }
    auto device = std::make_shared<Aggregate>();
    device->tap = tap;
    device->id = Objects::instance().fresh();
    std::lock_guard data(registry().data);
    registry().devices[device->id] = device;
    deviceID = device->id;
    return hal::kStatusOK;
}

hal::Status Backend::destroyAggregateDevice(hal::ObjectID deviceID) {
    Connection::Lock lock;
    std::shared_ptr<Aggregate> device;
    {
        std::lock_guard data(registry().data);
        device = find(deviceID);
        if (!device) return hal::kStatusBadObject;
        for (auto& [_, proc] : device->procs) proc->running = false;
        registry().devices.erase(deviceID);
    }
    updateCapture(device->tap);
    return hal::kStatusOK;
}

hal::Status Backend::createIOProcIDWithBlock(hal::IOProcID& procID, hal::ObjectID deviceID,
                                             std::shared_ptr<dispatch::Queue> queue,
                                             hal::IOBlock block) {
    if (!queue || !block) return hal::kStatusIllegalOperation;
    Connection::Lock lock;
    std::lock_guard data(registry().data);
    auto device = find(deviceID);
    if (!device) return hal::kStatusBadObject;
    auto proc = std::make_shared<IOProc>();
    proc->id = registry().nextProc++;
    proc->block = std::move(block);
    device->procs[proc->id] = proc;
    procID = proc->id;
    return hal::kStatusOK;
}

hal::Status Backend::deviceStart(hal::ObjectID deviceID, hal::IOProcID procID) {
    Connection::Lock lock;
    return setRunning(deviceID, procID, true);
}

hal::Status Backend::deviceStop(hal::ObjectID deviceID, hal::IOProcID procID) {
    Connection::Lock lock;
    return setRunning(deviceID, procID, false);
}

hal::Status Backend::destroyIOProcID(hal::ObjectID deviceID, hal::IOProcID procID) {
    Connection::Lock lock;
    std::shared_ptr<Aggregate> device;
    {
        std::lock_guard data(registry().data);
        device = find(deviceID);
        auto proc = findProc(device, procID);
        if (!proc) return hal::kStatusBadObject;
        proc->running = false;
        device->procs.erase(procID);
    }
    updateCapture(device->tap);
    return hal::kStatusOK;
}

void endTapCapture(hal::ObjectID tapID) {
    Connection::Lock lock;
    std::unique_ptr<TapRun> ended;
    std::lock_guard data(registry().data);
    ended = takeRun(tapID);
    // `ended` must go after `data` is let go: declared before the guard, destroyed after it.
}

}  // namespace cv::pipewire
