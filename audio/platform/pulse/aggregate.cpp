// Aggregate devices and their IO procs: a device is our capture bound to one sink (the one named
// in "master", else the default sink of the moment); each IO proc gets the capture's buffers,
// one per piece, on the loop thread, as they come. Starting connects the capture streams, stopping
// disconnects them, and destroying leaves nothing of ours on the server.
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
    std::unique_ptr<TapCapture> capture;  // while some IO proc runs
};

// Everything here is touched with the loop locked.
struct Registry {
    std::map<hal::ObjectID, std::shared_ptr<Aggregate>> devices;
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
void deliver(const Aggregate& device, std::vector<float>& samples) {
    const av::AudioBuffer buffer{Tap::kChannels, uint32_t(samples.size() * sizeof(float)),
                                 samples.data()};
    for (const auto& [_, proc] : device.procs) {
        if (proc->running) proc->block(av::AudioBufferList(&buffer, 1));
    }
}

void updateCapture(Aggregate& device) {
    bool anyRunning = false;
    for (const auto& [_, proc] : device.procs) anyRunning = anyRunning || proc->running;
    if (!anyRunning) {
        device.capture.reset();
        return;
    }
    if (device.capture) return;
    Aggregate* raw = &device;
    device.capture = std::make_unique<TapCapture>(
        device.tap, device.sink, [raw](std::vector<float> samples) { deliver(*raw, samples); });
}

// Starts or stops one IO proc, and the device's capture with it. Starting needs the server.
hal::Status setRunning(hal::ObjectID deviceID, hal::IOProcID procID, bool running) {
    auto [device, it] = findProc(deviceID, procID);
    if (!device) return hal::kStatusBadObject;
    if (running && !Connection::instance().context()) return hal::kStatusNotRunning;
    it->second->running = running;
    updateCapture(*device);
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
    device->capture.reset();
    pulse::registry().devices.erase(deviceID);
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
    pulse::updateCapture(*device);
    return kStatusOK;
}

}  // namespace cv::pulse
