// The platform calls of platform/hal.h on the simulated world: each is counted, may be told to
// fail, and is journaled.
#include <cstring>

#include "audio/platform/sim/world.h"

namespace cv::hal {

using sim::HalCall;
using sim::HalOp;

namespace {

sim::HalWorld::Impl& world() {
    return sim::halWorld().impl();
}

// Runs one operation with the lock held: counts it, returns a scripted failure without effect,
// or else the status of body(world, call); journals the call either way.
template <class Body>
Status operation(HalCall call, Body body) {
    // The mutex is held from counting to journaling, so the count, the effect and the journal
    // entry of one call appear together to a reader under the same lock. Bodies work on w directly
    // instead of calling other functions here, which would lock again.
    sim::HalWorld::Impl& w = world();
    const std::lock_guard lock(w.mutex);
    call.status = w.enter(call.op);
    // The body gets the journal entry by reference, so a create call can fill in the new id. After
    // a scripted failure the body never runs: out parameters keep their old values and the entry
    // keeps the ids it was built with.
    if (call.status == 0) call.status = body(w, call);
    return w.record(call);
}

// Maps a selector to the operation it is counted under. A selector without one is turned down
// before operation() runs, so it leaves no count and no journal entry.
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

// The IO proc of a device, or null.
sim::IOProc* procOf(sim::HalWorld::Impl& w, ObjectID device, IOProcID procID) {
    const auto it = w.procs.find(procID);
    // A proc id counts only together with its own device: proc 3 made on device 10 but asked for
    // with device 11 gives null, just like an unknown id.
    return it == w.procs.end() || it->second.device != device ? nullptr : &it->second;
}

// Shared body of start and stop. Setting the state a proc already has still returns kStatusOK, and
// the entry stays in w.procs, so a stopped proc can be started again.
Status setRunning(HalOp op, ObjectID device, IOProcID procID, bool running) {
    return operation({op, device, procID}, [&](sim::HalWorld::Impl& w, HalCall&) {
        sim::IOProc* proc = procOf(w, device, procID);
        if (proc == nullptr) return kStatusBadObject;
        proc->running = running;
        // Reached on every successful start while the clock is on, not just the first, and with
        // w.mutex held; startClock() has to cope with both.
        if (running && w.clock) w.startClock();
        return kStatusOK;
    });
}

}  // namespace

Status getPropertyData(ObjectID object, const PropertyAddress& address, uint32_t qualifierSize,
                       const void* qualifier, uint32_t& dataSize, void* data) {
    const std::optional<HalOp> op = readOp(address.selector);
    if (!op) return kStatusUnknownProperty;
    // Copies dataSize before the read can change it, so the journal keeps the buffer size the
    // caller offered, not the size written.
    const HalCall call{*op, object, 0, qualifierSize, qualifier != nullptr, dataSize};
    return operation(call, [&](sim::HalWorld::Impl& w, HalCall&) -> Status {
        if (address.scope != kScopeGlobal || address.element != kElementMain)
            return kStatusUnknownProperty;
        // Copies a value out only if it fits. On failure neither data nor dataSize changes; on
        // success dataSize shrinks to the bytes written, so a 64-byte buffer receiving a 4-byte
        // value reports 4.
        auto put = [&](const void* value, uint32_t size) {
            if (data == nullptr || dataSize < size) return kStatusBadPropertySize;
            std::memcpy(data, value, size);
            dataSize = size;
            return kStatusOK;
        };
        switch (*op) {
            case HalOp::ProcessObject: {
                if (object != kSystemObject) return kStatusBadObject;
                // The process id travels as the qualifier and must be exactly 4 bytes; a null or
                // 8-byte qualifier gives a size error.
                if (qualifier == nullptr || qualifierSize != sizeof(int32_t))
                    return kStatusBadPropertySize;
                int32_t pid = 0;
                std::memcpy(&pid, qualifier, sizeof pid);
                const auto it = w.processes.find(pid);
                // An unknown pid and a pid registered without an object both read as object 0 with
                // kStatusOK, so callers must check the value as well as the status.
                const ObjectID result = it == w.processes.end() ? 0 : it->second;
                return put(&result, sizeof result);
            }
            case HalOp::TapFormat:
                if (!w.taps.contains(object)) return kStatusBadObject;
                return put(&w.tapFormat, sizeof w.tapFormat);
            case HalOp::DefaultOutputDevice:
                if (object != kSystemObject) return kStatusBadObject;
                return put(&w.defaultOutput, sizeof w.defaultOutput);
            default: {  // the device UID
                const auto it = w.outputDevices.find(object);
                if (it == w.outputDevices.end()) return kStatusBadObject;
                // Checked ahead of put() because the string is registered and counted first; a
                // late size failure would leave it handed out with no reference reaching the
                // caller.
                if (data == nullptr || dataSize < sizeof(StringRef)) return kStatusBadPropertySize;
                StringRef ref = nullptr;
                // A device without a UID text yields a null reference with kStatusOK, and nothing
                // is added to the handed-out count.
                if (it->second) {
                    auto text = std::make_unique<PlatformString>(PlatformString{*it->second});
                    ref = text.get();
                    // The map owns the string under its own address. Moving the unique_ptr does
                    // not move the string, so ref stays valid until releaseString() erases the
                    // entry.
                    w.strings.emplace(ref, std::move(text));
                    ++w.stringsHandedOut;
                }
                return put(&ref, sizeof ref);
            }
        }
    });
}

// Reads through the reference without the lock, so the string must not have been released yet.
// Null gives empty text.
std::string stringText(StringRef string) {
    return string == nullptr ? std::string() : string->text;
}

// Looks the reference up by address without reading through it, so one that has no entry, null
// included, only raises badReleases. The call is counted but not journaled, and the status from
// enter() is ignored.
void releaseString(StringRef string) {
    std::unique_ptr<PlatformString> released;  // freed after the lock is let go
    sim::HalWorld::Impl& w = world();
    const std::lock_guard lock(w.mutex);
    (void)w.enter(HalOp::ReleaseString);
    const auto it = w.strings.find(string);
    if (it == w.strings.end()) {
        ++w.badReleases;
        return;
    }
    released = std::move(it->second);
    w.strings.erase(it);
    ++w.stringsReleased;
}

Status createProcessTap(const TapDescription& description, ObjectID& tapID) {
    return operation({HalOp::CreateProcessTap, 0, 0}, [&](sim::HalWorld::Impl& w, HalCall& call) {
        // Taps and aggregate devices draw ids from the same counter, so one id never names both.
        call.object = tapID = w.nextObject++;
        w.taps[call.object] = description;
        // w.taps holds the live taps, while this list only grows: after two creations and one
        // destruction they hold 1 and 2 entries.
        w.tapDescriptions.push_back(description);
        return kStatusOK;
    });
}

Status destroyProcessTap(ObjectID tapID) {
    return operation({HalOp::DestroyProcessTap, tapID, 0}, [&](sim::HalWorld::Impl& w, HalCall&) {
        // erase() returns how many entries it removed, so destroying the same tap twice gives
        // kStatusBadObject the second time.
        return w.taps.erase(tapID) == 1 ? kStatusOK : kStatusBadObject;
    });
}

Status createAggregateDevice(const plist::Dictionary& description, ObjectID& deviceID) {
    return operation({HalOp::CreateAggregateDevice, 0, 0},
                     [&](sim::HalWorld::Impl& w, HalCall& call) {
                         call.object = deviceID = w.nextObject++;
                         w.aggregates[call.object] = description;
                         w.aggregateDescriptions.push_back(description);
                         return kStatusOK;
                     });
}

Status destroyAggregateDevice(ObjectID deviceID) {
    std::vector<sim::IOProc> gone;  // may hold a queue's last owner: dropped after unlocking
    return operation({HalOp::DestroyAggregateDevice, deviceID, 0},
                     [&](sim::HalWorld::Impl& w, HalCall&) {
                         if (w.aggregates.erase(deviceID) == 0) return kStatusBadObject;
                         // The device's IO procs go with it.
                         std::erase_if(w.procs, [&](auto& p) {
                             if (p.second.device != deviceID) return false;
                             // The predicate moves the proc out just before erase_if drops its
                             // entry, so the queue and block outlive the locked section.
                             gone.push_back(std::move(p.second));
                             return true;
                         });
                         return kStatusOK;
                     });
}

Status createIOProcIDWithBlock(IOProcID& procID, ObjectID device,
                               std::shared_ptr<dispatch::Queue> queue, IOBlock block) {
    return operation(
        {HalOp::CreateIOProcIDWithBlock, device, 0}, [&](sim::HalWorld::Impl& w, HalCall& call) {
            // Argument checks come before the device lookup, so a null queue on an unknown device
            // reports kStatusIllegalOperation.
            if (queue == nullptr || !block) return kStatusIllegalOperation;
            // Only live aggregate devices take IO procs; the id of a default output device is
            // refused.
            if (!w.aggregates.contains(device)) return kStatusBadObject;
            call.procID = procID = w.nextProc++;
            // The proc starts out stopped and needs deviceStart(). The block sits behind a
            // shared_ptr, so a holder of a copy keeps it alive after the entry is erased.
            w.procs[call.procID] = sim::IOProc{
                device, std::move(queue), std::make_shared<const IOBlock>(std::move(block)), false};
            return kStatusOK;
        });
}

Status deviceStart(ObjectID device, IOProcID procID) {
    return setRunning(HalOp::DeviceStart, device, procID, true);
}

Status deviceStop(ObjectID device, IOProcID procID) {
    return setRunning(HalOp::DeviceStop, device, procID, false);
}

Status destroyIOProcID(ObjectID device, IOProcID procID) {
    std::optional<sim::IOProc> gone;  // may hold a queue's last owner: dropped after unlocking
    return operation({HalOp::DestroyIOProcID, device, procID},
                     [&](sim::HalWorld::Impl& w, HalCall&) {
                         sim::IOProc* proc = procOf(w, device, procID);
                         if (proc == nullptr) return kStatusBadObject;
                         // Moved out before the erase, which leaves proc dangling. The block's
                         // captures are then destroyed without the mutex held, so their
                         // destructors may call functions here that lock it.
                         gone = std::move(*proc);
                         w.procs.erase(procID);
                         return kStatusOK;
                     });
}

Status addPropertyListenerBlock(ObjectID object, const PropertyAddress& address,
                                std::shared_ptr<dispatch::Queue> queue, ListenerBlock block) {
    return operation(
        {HalOp::AddPropertyListenerBlock, object, 0}, [&](sim::HalWorld::Impl& w, HalCall&) {
            if (queue == nullptr || !block) return kStatusIllegalOperation;
            if (object != kSystemObject) return kStatusBadObject;
            // The whole address is compared, not just the selector, so another scope or element is
            // refused too.
            if (!(address == PropertyAddress{kPropertyDefaultOutputDevice}))
                return kStatusUnknownProperty;
            // Appends without looking for duplicates: registering the same block twice gives two
            // listeners.
            w.listeners.push_back(
                sim::Listener{object, address, std::move(queue),
                              std::make_shared<const ListenerBlock>(std::move(block))});
            return kStatusOK;
        });
}

}  // namespace cv::hal
