// Aggregate devices and their IO procs: a device reads its tap's capture, which records every
// sink (the sink named in "master", else the default sink of the moment, is only the device's
// name for it); each running IO proc gets the capture's buffers, one per piece, on the loop
// thread, as they come. The capture belongs to the tap, not to a device: the logic rebuilds its
// device whenever the default output changes, and a capture made anew each time would lose the
// start of every stream of every sink. So a device's IO proc that stops leaves the capture
// running for kLinger, holding what it records, and a proc of the same tap that starts within
// it gets that first: a rebuild neither loses nor repeats a piece. Past kLinger with no proc
// running, or when the tap is destroyed, its streams are disconnected; destroying leaves
// nothing of ours on the server.
#include <deque>
#include <map>
#include <memory>

#include "audio/platform/hal.h"
#include "audio/platform/pulse/backend.h"
#include "audio/platform/pulse/connection.h"
#include "audio/platform/pulse/objects.h"
#include "audio/platform/pulse/process_tap.h"
#include "audio/platform/pulse/server_queries.h"
#include "audio/platform/pulse/tap_capture.h"

namespace cv::pulse {

namespace {

struct IOProc {
    hal::IOProcID id = 0;
    hal::IOBlock block;
    bool running = false;
};

struct Aggregate {
    hal::ObjectID id = 0;
    std::shared_ptr<const Tap> tap;
    std::optional<SinkState> sink;
    std::map<hal::IOProcID, std::shared_ptr<IOProc>> procs;
};

// Longer than any rebuild of a device (a few calls to the server), short enough that a capture
// nobody reads any more soon leaves the server.
constexpr std::chrono::microseconds kLinger{2'000'000};

// A tap's capture while some IO proc of its devices runs, and for kLinger after.
struct TapRun {
    TapRun() = default;
    TapRun(const TapRun&) = delete;
    TapRun& operator=(const TapRun&) = delete;
    ~TapRun() {
        if (linger) pa_threaded_mainloop_get_api(Connection::instance().loop())->time_free(linger);
    }
    std::unique_ptr<TapCapture> capture;
    double rate = 0;  // the tap's
    // Pieces recorded while no IO proc ran, oldest first, at most kLinger of them.
    std::deque<std::vector<float>> held;
    std::size_t heldSamples = 0;
    pa_time_event* linger = nullptr;  // armed while no IO proc runs
};

// Everything here is touched with the loop locked.
struct Registry {
    std::map<hal::ObjectID, std::shared_ptr<Aggregate>> devices;
    std::map<hal::ObjectID, std::unique_ptr<TapRun>> runs;  // by tap
    hal::IOProcID nextProc = 1;
};

Registry& registry() {
    static Registry r;
    return r;
}

std::shared_ptr<Aggregate> find(hal::ObjectID id) {
    auto it = registry().devices.find(id);
    return it == registry().devices.end() ? nullptr : it->second;
}

// A device and one of its IO procs; both null when either is unknown.
struct DeviceProc {
    std::shared_ptr<Aggregate> device;
    std::map<hal::IOProcID, std::shared_ptr<IOProc>>::iterator proc;
};

DeviceProc findProc(hal::ObjectID deviceID, hal::IOProcID procID) {
    auto device = find(deviceID);
    if (!device) return {};
    auto it = device->procs.find(procID);
    if (it == device->procs.end()) return {};
    return {device, it};
}

const std::string* textAt(const plist::Dictionary& d, const char* key) {
    auto it = d.find(key);
    return it == d.end() ? nullptr : it->second.text();
}

// The tap UID of the description's tap list, or none.
const std::string* tapUID(const plist::Dictionary& description) {
    auto it = description.find(hal::kAggregateTapListKey);
    if (it == description.end() || !it->second.array() || it->second.array()->empty())
        return nullptr;
    const plist::Dictionary* sub = it->second.array()->front().dictionary();
    return sub ? textAt(*sub, hal::kSubTapUIDKey) : nullptr;
}

// On the loop thread, lock held: the blocks run where the data came, one at a time, and never
// while a device or IO proc changes. A block never waits (its frames are written without
// blocking), and a hand-off to another thread cost more than the block itself.
// False when no IO proc of the tap runs.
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

// What was held while no IO proc ran goes first, in order.
void sendHeld(hal::ObjectID tapID) {
    TapRun* run = runOf(tapID);
    while (run && !run->held.empty() && anyRunning(tapID)) {
        std::vector<float> piece = std::move(run->held.front());
        run->held.pop_front();
        run->heldSamples -= piece.size();
        deliver(tapID, piece);
        run = runOf(tapID);  // a block cannot end the run, but stay safe
    }
}

void onCapture(hal::ObjectID tapID, std::vector<float> samples) {
    TapRun* run = runOf(tapID);
    if (!run) return;
    sendHeld(tapID);
    if (deliver(tapID, samples)) return;
    run->heldSamples += samples.size();
    run->held.push_back(std::move(samples));
    const auto most = std::size_t(double(kLinger.count()) * 1e-6 * Tap::kChannels * run->rate);
    while (run->heldSamples > most && !run->held.empty()) {
        run->heldSamples -= run->held.front().size();
        run->held.pop_front();
    }
}

void onSendHeld(pa_mainloop_api*, void* tap) {
    sendHeld(hal::ObjectID(reinterpret_cast<uintptr_t>(tap)));
}

void onLingerOver(pa_mainloop_api*, pa_time_event*, const timeval*, void* tap) {
    const auto tapID = hal::ObjectID(reinterpret_cast<uintptr_t>(tap));
    if (!anyRunning(tapID)) registry().runs.erase(tapID);
}

void updateCapture(const std::shared_ptr<const Tap>& tap) {
    TapRun* run = runOf(tap->id);
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(Connection::instance().loop());
    void* tapKey = reinterpret_cast<void*>(uintptr_t(tap->id));
    if (!anyRunning(tap->id)) {
        if (run && !run->linger) {
            const timeval tv = timeFromNow(kLinger);
            run->linger = api->time_new(api, &tv, &onLingerOver, tapKey);
        }
        return;
    }
    if (!run) {
        auto made = std::make_unique<TapRun>();
        made->rate = tap->rate;
        const hal::ObjectID tapID = tap->id;
        made->capture = std::make_unique<TapCapture>(
            tap, [tapID](std::vector<float> samples) { onCapture(tapID, std::move(samples)); });
        registry().runs[tap->id] = std::move(made);
        return;
    }
    if (run->linger) {
        api->time_free(run->linger);
        run->linger = nullptr;
    }
    // On the loop thread, as every block call is.
    if (!run->held.empty()) pa_mainloop_api_once(api, &onSendHeld, tapKey);
}

// Starts or stops one IO proc, and the device's capture with it. Starting needs the server.
hal::Status setRunning(hal::ObjectID deviceID, hal::IOProcID procID, bool running) {
    auto [device, it] = findProc(deviceID, procID);
    if (!device) return hal::kStatusBadObject;
    if (running && !Connection::instance().context()) return hal::kStatusNotRunning;
    it->second->running = running;
    updateCapture(device->tap);
    return hal::kStatusOK;
}

}  // namespace

}  // namespace cv::pulse

namespace cv::pulse {

using namespace cv::hal;

Status Backend::createAggregateDevice(const plist::Dictionary& description, ObjectID& deviceID) {
    const std::string* uid = pulse::tapUID(description);
    if (!uid) return kStatusIllegalOperation;
    auto tap = pulse::findTapByUID(*uid);
    if (!tap) return kStatusBadObject;
    Connection::Lock lock;
    if (!Connection::instance().context()) return kStatusNotRunning;
    auto device = std::make_shared<pulse::Aggregate>();
    device->tap = tap;
    if (const std::string* master = pulse::textAt(description, kAggregateMainSubDeviceKey)) {
        device->sink = pulse::sinkByName(*master);
        if (!device->sink) return kStatusBadObject;
    } else {
        // The tap alone: the default sink of the moment, or silence when there is none.
        device->sink = pulse::defaultSink();
    }
    device->id = pulse::Objects::instance().fresh();
    pulse::registry().devices[device->id] = device;
    deviceID = device->id;
    return kStatusOK;
}

Status Backend::destroyAggregateDevice(ObjectID deviceID) {
    Connection::Lock lock;
    auto device = pulse::find(deviceID);
    if (!device) return kStatusBadObject;
    for (auto& [_, proc] : device->procs) proc->running = false;
    pulse::registry().devices.erase(deviceID);
    pulse::updateCapture(device->tap);
    return kStatusOK;
}

Status Backend::createIOProcIDWithBlock(IOProcID& procID, ObjectID deviceID,
                                        std::shared_ptr<dispatch::Queue> queue, IOBlock block) {
    if (!queue || !block) return kStatusIllegalOperation;
    Connection::Lock lock;
    auto device = pulse::find(deviceID);
    if (!device) return kStatusBadObject;
    auto proc = std::make_shared<pulse::IOProc>();
    proc->id = pulse::registry().nextProc++;
    proc->block = std::move(block);
    device->procs[proc->id] = proc;
    procID = proc->id;
    return kStatusOK;
}

Status Backend::deviceStart(ObjectID deviceID, IOProcID procID) {
    Connection::Lock lock;
    return pulse::setRunning(deviceID, procID, true);
}

Status Backend::deviceStop(ObjectID deviceID, IOProcID procID) {
    Connection::Lock lock;
    return pulse::setRunning(deviceID, procID, false);
}

Status Backend::destroyIOProcID(ObjectID deviceID, IOProcID procID) {
    Connection::Lock lock;
    auto [device, it] = pulse::findProc(deviceID, procID);
    if (!device) return kStatusBadObject;
    it->second->running = false;
    device->procs.erase(it);
    pulse::updateCapture(device->tap);
    return kStatusOK;
}

void endTapCapture(hal::ObjectID tapID) {
    Connection::Lock lock;
    registry().runs.erase(tapID);
}

}  // namespace cv::pulse
