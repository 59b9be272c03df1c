/*
 * Keeps the process taps by id. Creating one turns the excluded object ids into pids, builds their
 * family, checks for a connection and only then registers the tap, so a failed call leaves nothing
 * behind. Destroying one ends its capture first, then takes it off the map.
 */
#include "audio/platform/pipewire/process_tap.h"

#include <map>
#include <mutex>

#include "audio/platform/pipewire/backend.h"
#include "audio/platform/pipewire/connection.h"
#include "audio/platform/pipewire/objects.h"
#include "audio/platform/uuid.h"

namespace cv::pipewire {

namespace {

struct Taps {
    std::mutex mutex;
    std::map<hal::ObjectID, std::shared_ptr<const Tap>> byID;
};

// Never freed, so a lookup while the process ends still finds the map and its mutex.
Taps& taps() {
    static Taps& t = *std::make_unique<Taps>().release();
    return t;
}

}  // namespace

// The caller shares ownership, so a tap it holds outlives destroyProcessTap.
std::shared_ptr<const Tap> findTap(hal::ObjectID id) {
    std::lock_guard lock(taps().mutex);
    auto it = taps().byID.find(id);
    return it == taps().byID.end() ? nullptr : it->second;
}

std::shared_ptr<const Tap> findTapByUID(const std::string& uid) {
    std::lock_guard lock(taps().mutex);
    for (const auto& [_, tap] : taps().byID)
        if (tap->uid == uid) return tap;
    return nullptr;
}

hal::Status Backend::createProcessTap(const hal::TapDescription& description,
                                      hal::ObjectID& tapID) {
    auto tap = std::make_shared<Tap>();
    for (hal::ObjectID process : description.excludedProcesses) {
        auto pid = Objects::instance().pidOf(process);
        if (!pid) return hal::kStatusBadObject;
        tap->excluded.push_back(*pid);
    }
    tap->family = std::make_shared<platform::ProcessFamily>(tap->excluded);
    {
        // Held for this check only and released before the taps' mutex is taken, so the two locks
        // do not nest.
        Connection::Lock lock;
        if (!Connection::instance().core()) return hal::kStatusNotRunning;
    }
    tap->uid = description.uuid.empty() ? cv::newUUID() : description.uuid;
    tap->id = Objects::instance().fresh();
    {
        std::lock_guard lock(taps().mutex);
        taps().byID[tap->id] = tap;
    }
    tapID = tap->id;
    return hal::kStatusOK;
}

hal::Status Backend::destroyProcessTap(hal::ObjectID tapID) {
    // Takes the loop lock, so it must come before the mutex below.
    endTapCapture(tapID);
    std::lock_guard lock(taps().mutex);
    return taps().byID.erase(tapID) ? hal::kStatusOK : hal::kStatusBadObject;
}

}  // namespace cv::pipewire
