// Property reads of the hardware layer, answered from the server: the process object of a pid,
// the default output device and its UID, a tap's stream format.
#include <cstring>
#include <memory>

#include "audio/platform/hal.h"
#include "audio/platform/property_data.h"
#include "audio/platform/pulse/backend.h"
#include "audio/platform/pulse/connection.h"
#include "audio/platform/pulse/default_sink_watch.h"
#include "audio/platform/pulse/objects.h"
#include "audio/platform/pulse/process_family.h"
#include "audio/platform/pulse/process_tap.h"
#include "audio/platform/pulse/server_queries.h"

namespace cv::pulse {

using namespace cv::hal;

namespace {

Status processObjectOf(uint32_t qualifierSize, const void* qualifier, uint32_t& dataSize,
                       void* data) {
    if (!qualifier || qualifierSize != sizeof(int32_t)) return kStatusBadPropertySize;
    int32_t pid = 0;
    std::memcpy(&pid, qualifier, sizeof pid);
    pulse::Connection::Lock lock;
    if (!pulse::Connection::instance().context()) return kStatusNotRunning;
    // A process stands for itself and its descendants, whether or not any of them is a client
    // yet: a host that plays later, or through helpers, is still known by its own pid.
    const ObjectID id =
        pulse::readProcess("/proc", pid) ? pulse::Objects::instance().process(pid) : 0;
    return putProperty(id, dataSize, data);
}

Status defaultOutput(uint32_t& dataSize, void* data) {
    pulse::Connection::Lock lock;
    if (!pulse::Connection::instance().context()) return kStatusNotRunning;
    auto sink = pulse::defaultSink();
    // What a rebuild goes on to build around.
    pulse::sawDefaultSink(sink ? std::optional<uint32_t>(sink->index) : std::nullopt);
    const ObjectID id = sink ? pulse::Objects::instance().sink(sink->index) : 0;
    return putProperty(id, dataSize, data);
}

Status deviceUID(ObjectID object, uint32_t& dataSize, void* data) {
    auto index = pulse::Objects::instance().sinkIndexOf(object);
    if (!index) return kStatusBadObject;
    if (!data || dataSize < sizeof(StringRef)) return kStatusBadPropertySize;
    pulse::Connection::Lock lock;
    if (!pulse::Connection::instance().context()) return kStatusNotRunning;
    auto sink = pulse::sinkByIndex(*index);
    if (!sink) return kStatusBadObject;
    return putString(sink->name, dataSize, data);
}

}  // namespace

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
    if (auto tap = pulse::findTap(object)) {
        if (address.selector != kPropertyTapFormat) return kStatusUnknownProperty;
        return putProperty(tap->streamDescription(), dataSize, data);
    }
    if (pulse::Objects::instance().sinkIndexOf(object)) {
        if (address.selector != kPropertyDeviceUID) return kStatusUnknownProperty;
        return deviceUID(object, dataSize, data);
    }
    return kStatusBadObject;
}

}  // namespace cv::pulse
