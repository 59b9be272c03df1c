#pragma once

// The simulated audio hardware layer: processes with or without audio objects, a default output
// device (or none) and its UID, process taps, aggregate devices, IO procs and listeners, all in
// memory. Every call is counted and journaled; any one operation can be told to fail with a
// status. Unit tests drive it through halWorld() and deliver IO cycles and notifications
// themselves; nothing runs on its own unless the clock is on.
//
// The test-only program sets it up from the script's "hal" lines instead (script.h), over the
// defaults of reset().
// With a script the clock is on: from the first device start a clock thread delivers, every
// 10 ms at real-time pace, one IO cycle of 10 ms of the tone to every started IO proc, on the
// proc's queue, until the device stops. A proc whose queue is 50 cycles behind (its block is
// stuck) gets none until it catches up, as a device overruns.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/platform/av.h"
#include "audio/platform/hal.h"
#include "audio/platform/plist.h"

namespace cv::sim {

enum class HalOp {
    ProcessObject,        // getPropertyData 'id2p'
    TapFormat,            // getPropertyData 'tfmt'
    DefaultOutputDevice,  // getPropertyData 'dOut'
    DeviceUID,            // getPropertyData 'uid '
    CreateProcessTap,
    DestroyProcessTap,
    CreateAggregateDevice,
    DestroyAggregateDevice,
    CreateIOProcIDWithBlock,
    DeviceStart,
    DeviceStop,
    DestroyIOProcID,
    AddPropertyListenerBlock,
    ReleaseString,  // counted only; it has no status
};
inline constexpr std::size_t kHalOpCount = 14;

const char* halOpName(HalOp op);
std::optional<HalOp> halOpNamed(std::string_view name);

// One call as the sim saw it.
struct HalCall {
    HalOp op;
    hal::ObjectID object = 0;  // the object read, or the tap or device concerned
    hal::IOProcID procID = 0;
    uint32_t qualifierSize = 0;  // property reads: what the caller passed
    bool hasQualifier = false;
    uint32_t dataSize = 0;
    hal::Status status = 0;  // what the call returned
};

// One block of an IO cycle's input.
struct CycleBuffer {
    uint32_t numberChannels = 0;
    std::vector<float> samples;
};

// What the sim saw, from the last reset() on.
struct HalRecord {
    std::array<int, kHalOpCount> calls{};  // by HalOp
    std::vector<HalCall> journal;
    std::vector<hal::TapDescription> taps;      // every tap created
    std::vector<plist::Dictionary> aggregates;  // every aggregate device created
    std::size_t liveTaps = 0;
    std::size_t liveAggregateDevices = 0;
    std::size_t liveIOProcs = 0;
    std::size_t runningIOProcs = 0;
    std::size_t listeners = 0;
    int stringsHandedOut = 0;
    int stringsReleased = 0;
    int badReleases = 0;  // releases of a string not handed out, or released before
    // The first sample's address of the last cycle handed to a block (compare only).
    const void* lastDeliveredData = nullptr;
};

class HalWorld {
  public:
    HalWorld();
    ~HalWorld();
    HalWorld(const HalWorld&) = delete;
    HalWorld& operator=(const HalWorld&) = delete;

    // Back to the defaults: no process known, a default output device with UID "sim-output",
    // the tap format 48000 Hz stereo float32 interleaved, tone 440 Hz, no failure, no objects,
    // no listeners, counters at 0, clock off. Call it when no block of the sim is running.
    void reset();

    // ---- The world ----
    // The audio process object of a process id; 0 makes the id known but without an object.
    void setProcessObject(int32_t pid, hal::ObjectID object);
    // The default output device with this UID (a device of its own per UID), or none.
    void setDefaultOutput(std::optional<std::string> uid);
    // A default output device whose UID reads as a null reference.
    void setDefaultOutputWithNullUID();
    void setTapFormat(const av::StreamDescription& description);
    // Float32 interleaved (av::floatStreamDescription).
    void setTapFormat(double sampleRate, uint32_t channels);

    // ---- Failures ----
    // The operation returns status without effect: on every call from now on (nth 0), or only
    // on its nth call from now on. One setting per operation; a new one replaces it.
    void fail(HalOp op, hal::Status status, int nth = 0);
    void clearFailures();

    // ---- What happened ----
    // All of it at one moment, read under one lock; the readings below are its parts.
    HalRecord record() const;
    int calls(HalOp op) const { return record().calls[static_cast<std::size_t>(op)]; }
    std::vector<HalCall> journal() const { return record().journal; }
    std::vector<hal::TapDescription> tapDescriptions() const { return record().taps; }
    std::vector<plist::Dictionary> aggregateDescriptions() const { return record().aggregates; }
    std::optional<plist::Dictionary> lastAggregateDescription() const {
        auto all = aggregateDescriptions();
        return all.empty() ? std::nullopt : std::optional(all.back());
    }
    std::size_t liveTaps() const { return record().liveTaps; }
    std::size_t liveAggregateDevices() const { return record().liveAggregateDevices; }
    std::size_t liveIOProcs() const { return record().liveIOProcs; }
    std::size_t runningIOProcs() const { return record().runningIOProcs; }
    std::size_t listeners() const { return record().listeners; }
    int stringsHandedOut() const { return record().stringsHandedOut; }
    int stringsReleased() const { return record().stringsReleased; }
    int badReleases() const { return record().badReleases; }
    const void* lastDeliveredData() const { return record().lastDeliveredData; }

    // ---- Driving ----
    // Queues one IO cycle with these input blocks to every started IO proc, on its queue; the
    // block is called only if its proc is still started when the cycle's turn comes. Returns the
    // number of procs it was queued for.
    std::size_t deliverCycle(std::vector<CycleBuffer> buffers);
    std::size_t deliverCycle(std::vector<float> interleaved, uint32_t channels);
    // Queues a call of every default-output listener on its queue; returns how many.
    std::size_t notifyDefaultOutputChanged();
    // setDefaultOutput(uid), then notifyDefaultOutputChanged().
    std::size_t changeDefaultOutput(std::optional<std::string> uid);
    // Waits until every block that the sim queued has returned; false when time ran out.
    bool settle(std::chrono::steady_clock::duration timeout = std::chrono::seconds(10));
    // The real-time clock of the scripted program (see the top of this file).
    void setClock(bool on);
    void setTone(double hz);

    struct Impl;
    Impl& impl() { return *impl_; }

  private:
    std::unique_ptr<Impl> impl_;
};

// The one simulated world, set up from the script's "hal" lines when there is a script (a bad
// number in the script ends the program, see script.h). It is
// never destroyed: queue and clock threads may use it until the process ends.
HalWorld& halWorld();

}  // namespace cv::sim
