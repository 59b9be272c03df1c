// Property reads, answered from the graph (the process object of a pid, the default sink as the
// default output device and its node name as its UID, a tap's format), and the permission.
#include "audio/platform/pipewire/backend.h"

#include <cstring>
#include <memory>

#include "audio/platform/dispatch.h"
#include "audio/platform/pipewire/connection.h"
#include "audio/platform/pipewire/default_sink_watch.h"
#include "audio/platform/pipewire/objects.h"
#include "audio/platform/pipewire/process_tap.h"
#include "audio/platform/process_family.h"
#include "audio/platform/property_data.h"

namespace cv::pipewire {

using namespace cv::hal;

namespace {

constexpr int kNoServer = -1;

Status processObjectOf(uint32_t qualifierSize, const void* qualifier, uint32_t& dataSize,
                       void* data) {
    if (!qualifier || qualifierSize != sizeof(int32_t)) return kStatusBadPropertySize;
    int32_t pid = 0;
    std::memcpy(&pid, qualifier, sizeof pid);
    Connection::Lock lock;
    if (!Connection::instance().core()) return kStatusNotRunning;
    // As on the pulse path: a process stands for itself and its descendants, client or not.
    const ObjectID id = platform::readProcess("/proc", pid) ? Objects::instance().process(pid) : 0;
    return putProperty(id, dataSize, data);
}

Status defaultOutput(uint32_t& dataSize, void* data) {
    Connection::Lock lock;
    if (!Connection::instance().core()) return kStatusNotRunning;
    const Node* sink = Connection::instance().graph().defaultSink();
    // What a rebuild goes on to build around.
    sawDefaultSink(sink ? std::optional<uint64_t>(sink->serial) : std::nullopt);
    const ObjectID id = sink ? Objects::instance().sink(sink->serial) : 0;
    return putProperty(id, dataSize, data);
}

Status deviceUID(ObjectID object, uint32_t& dataSize, void* data) {
    auto serial = Objects::instance().sinkSerialOf(object);
    if (!serial) return kStatusBadObject;
    if (!data || dataSize < sizeof(StringRef)) return kStatusBadPropertySize;
    Connection::Lock lock;
    if (!Connection::instance().core()) return kStatusNotRunning;
    const Node* found = Connection::instance().graph().nodeBySerial(*serial);
    if (!found || !found->isSink()) return kStatusBadObject;
    return putString(found->name, dataSize, data);
}

int connectionStatus() {
    Connection::Lock lock;
    if (Connection::instance().core()) return av::kAuthorized;
    return Connection::instance().lastError() == EACCES ? av::kDenied : kNoServer;
}

}  // namespace

Backend& backend() {
    // Never freed: the data threads may still reach the backend while the process ends.
    static Backend* const b = std::make_unique<Backend>().release();
    return *b;
}

Status Backend::getPropertyData(ObjectID object, const PropertyAddress& address,
                                uint32_t qualifierSize, const void* qualifier, uint32_t& dataSize,
                                void* data) {
    if (address.scope != kScopeGlobal || address.element != kElementMain)
        return kStatusUnknownProperty;
    if (object == kSystemObject) {
        switch (address.selector) {
            case kPropertyTranslatePIDToProcessObject:
                return processObjectOf(qualifierSize, qualifier, dataSize, data);
            case kPropertyDefaultOutputDevice:
                return defaultOutput(dataSize, data);
            default:
                return kStatusUnknownProperty;
        }
    }
    if (auto tap = findTap(object)) {
        if (address.selector != kPropertyTapFormat) return kStatusUnknownProperty;
        return putProperty(av::floatStreamDescription(tap->rate, Tap::kChannels), dataSize, data);
    }
    if (Objects::instance().sinkSerialOf(object)) {
        if (address.selector != kPropertyDeviceUID) return kStatusUnknownProperty;
        return deviceUID(object, dataSize, data);
    }
    return kStatusBadObject;
}

int Backend::captureAuthorizationStatus() {
    return connectionStatus();
}

void Backend::requestCaptureAccess(std::function<void(bool granted)> completion) {
    // No dialog: the answer is the outcome of connecting, on a thread of ours.
    dispatch::globalAsync([completion = std::move(completion)] {
        completion(connectionStatus() == av::kAuthorized);
    });
}

}  // namespace cv::pipewire
