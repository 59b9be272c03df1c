#pragma once

// The state of the simulated hardware layer, shared by its three parts: world.cpp (set-up,
// readings and driving), clock.cpp (the scripted program's clock) and operations.cpp (the
// platform calls). Everything here is touched with the mutex held unless a comment says not.
#include <array>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/platform/dispatch.h"
#include "audio/platform/sim/hal.h"
#include "audio/platform/sim/script.h"

namespace cv::hal {

// A string handed out by the 'uid ' read; the reader releases it once.
struct PlatformString {
    std::string text;
};

}  // namespace cv::hal

namespace cv::sim {

struct Failure {
    hal::Status status = 0;
    int nth = 0;  // 0: every call; otherwise calls left until the one that fails
};

struct IOProc {
    hal::ObjectID device = 0;
    std::shared_ptr<dispatch::Queue> queue;
    std::shared_ptr<const hal::IOBlock> block;
    bool running = false;
    int waiting = 0;  // cycles queued that have not had their turn yet
};

struct Listener {
    hal::ObjectID object = 0;
    hal::PropertyAddress address;
    std::shared_ptr<dispatch::Queue> queue;
    std::shared_ptr<const hal::ListenerBlock> block;
};

struct HalWorld::Impl {
    mutable std::mutex mutex;
    std::condition_variable idle;
    int pending = 0;  // blocks queued by the sim that have not returned yet

    // The world.
    std::map<int32_t, hal::ObjectID> processes;
    std::map<hal::ObjectID, std::optional<std::string>> outputDevices;  // none: a null UID
    hal::ObjectID defaultOutput = 0;
    av::StreamDescription tapFormat;
    double toneHz = 440;
    bool clock = false;
    std::vector<Script::OutputChange> outputChanges;

    // Failures and what happened.
    std::array<std::optional<Failure>, kHalOpCount> failures;
    std::array<int, kHalOpCount> counts{};
    std::vector<HalCall> journal;
    std::vector<hal::TapDescription> tapDescriptions;
    std::vector<plist::Dictionary> aggregateDescriptions;
    std::map<hal::StringRef, std::unique_ptr<hal::PlatformString>> strings;
    int stringsHandedOut = 0;
    int stringsReleased = 0;
    int badReleases = 0;
    const void* lastDeliveredData = nullptr;

    // Objects.
    hal::ObjectID nextObject = 100;
    hal::IOProcID nextProc = 1;
    std::map<hal::ObjectID, hal::TapDescription> taps;
    std::map<hal::ObjectID, plist::Dictionary> aggregates;
    std::map<hal::IOProcID, IOProc> procs;
    std::vector<Listener> listeners;

    // The clock of the scripted program.
    bool clockRunning = false;
    bool changesScheduled = false;
    uint64_t toneFrame = 0;

    Impl() { setDefaults(); }
    void setDefaults();
    void setOutput(std::optional<std::string> uid);
    void apply(const Script::Hal& script);

    // Counts the call and returns the status it was told to fail with, or 0.
    hal::Status enter(HalOp op);
    hal::Status record(const HalCall& call) {
        journal.push_back(call);
        return call.status;
    }

    // Queues work on a queue as the platform would, and keeps count until it returns.
    void post(const std::shared_ptr<dispatch::Queue>& queue, std::function<void()> work);
    // Both take the lock themselves.
    std::size_t deliver(std::shared_ptr<const std::vector<CycleBuffer>> buffers,
                        bool fromClock = false);
    std::size_t notify();

    // The clock (clock.cpp). startClock() with the lock held.
    void startClock();
    void runClock();
    void runOutputChanges(std::vector<Script::OutputChange> changes);
};

}  // namespace cv::sim
