/*
 * Keeps the registry of process taps, a map by id behind its own mutex. Creating a tap turns the
 * excluded process ids back into pids, builds their family and publishes the finished tap; the
 * find functions then share ownership of it, so a tap in use outlives its removal from the map.
 */
#include "audio/platform/pulse/process_tap.h"

#include <map>
#include <mutex>

#include "audio/platform/pulse/backend.h"
#include "audio/platform/pulse/connection.h"
#include "audio/platform/pulse/objects.h"
#include "audio/platform/uuid.h"

namespace cv::pulse {

namespace {

struct Taps {
    std::mutex mutex;
    std::map<hal::ObjectID, std::shared_ptr<const Tap>> byID;
};

Taps& taps() {
    static Taps t;
    return t;
}

}  // namespace

av::StreamDescription Tap::streamDescription() const {
    return av::floatStreamDescription(rate, kChannels);
}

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

}  // namespace cv::pulse

namespace cv::pulse {

using namespace cv::hal;

Status Backend::createProcessTap(const TapDescription& description, ObjectID& tapID) {
    auto tap = std::make_shared<pulse::Tap>();
    for (ObjectID process : description.excludedProcesses) {
        auto pid = pulse::Objects::instance().pidOf(process);
        // One unknown id fails the whole call, before anything is registered.
        if (!pid) return kStatusBadObject;
        tap->excluded.push_back(*pid);
    }
    tap->family = std::make_shared<pulse::ProcessFamily>(tap->excluded);
    {
        // The loop lock ends with this block, so it is not held while the registry mutex is taken.
        pulse::Connection::Lock lock;
        if (!pulse::Connection::instance().context()) return kStatusNotRunning;
    }
    tap->uid = description.uuid.empty() ? cv::newUUID() : description.uuid;
    tap->id = pulse::Objects::instance().fresh();
    {
        std::lock_guard lock(pulse::taps().mutex);
        // Published last: others get the tap as const and without a lock on its fields.
        pulse::taps().byID[tap->id] = tap;
    }
    tapID = tap->id;
    return kStatusOK;
}

Status Backend::destroyProcessTap(ObjectID tapID) {
    // Takes the loop lock, hence before the registry mutex and not under it.
    pulse::endTapCapture(tapID);
    std::lock_guard lock(pulse::taps().mutex);
    return pulse::taps().byID.erase(tapID) ? kStatusOK : kStatusBadObject;
}

}  // namespace cv::pulse
