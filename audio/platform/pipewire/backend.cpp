// The boundary on PipeWire so far: the property reads, answered from the graph (the process
// object of a pid, the default sink as the default output device and its node name as its UID);
// process taps, aggregate devices, IO procs and the engine are refused as "not running" until
// their streams are built, so that a capture on this path fails plainly rather than records
// nothing.
#include "audio/platform/pipewire/backend.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "audio/platform/dispatch.h"
#include "audio/platform/pipewire/connection.h"
#include "audio/platform/platform_string.h"
#include "audio/platform/process_family.h"

namespace cv::pipewire {

using namespace cv::hal;

namespace {

constexpr int kNoServer = -1;

// Ids handed out: a process by its pid, a sink by its node's serial (never reused, where a node
// id is). The same pid or node keeps its id.
class Objects {
  public:
    ObjectID process(pid_t pid) { return idOf(processes_, pid); }
    std::optional<pid_t> pidOf(ObjectID id) const { return keyOf(processes_, id); }
    ObjectID sink(uint64_t serial) { return idOf(sinks_, serial); }
    std::optional<uint64_t> sinkSerialOf(ObjectID id) const { return keyOf(sinks_, id); }

  private:
    template <class K>
    ObjectID idOf(std::map<K, ObjectID>& ids, K key) {
        std::lock_guard lock(mutex_);
        auto [it, added] = ids.try_emplace(key, next_);
        if (added) ++next_;
        return it->second;
    }
    template <class K>
    std::optional<K> keyOf(const std::map<K, ObjectID>& ids, ObjectID id) const {
        std::lock_guard lock(mutex_);
        for (const auto& [k, v] : ids)
            if (v == id) return k;
        return std::nullopt;
    }

    mutable std::mutex mutex_;
    ObjectID next_ = kSystemObject + 1;
    std::map<pid_t, ObjectID> processes_;
    std::map<uint64_t, ObjectID> sinks_;
};

Objects& objects() {
    static Objects& o = *std::make_unique<Objects>().release();
    return o;
}

template <class T>
Status put(const T& value, uint32_t& dataSize, void* data) {
    if (!data || dataSize < sizeof(T)) return kStatusBadPropertySize;
    std::memcpy(data, &value, sizeof(T));
    dataSize = sizeof(T);
    return kStatusOK;
}

Status processObjectOf(uint32_t qualifierSize, const void* qualifier, uint32_t& dataSize,
                       void* data) {
    if (!qualifier || qualifierSize != sizeof(int32_t)) return kStatusBadPropertySize;
    int32_t pid = 0;
    std::memcpy(&pid, qualifier, sizeof pid);
    Connection::Lock lock;
    if (!Connection::instance().core()) return kStatusNotRunning;
    // As on the pulse path: a process stands for itself and its descendants, client or not.
    const ObjectID id = platform::readProcess("/proc", pid) ? objects().process(pid) : 0;
    return put(id, dataSize, data);
}

Status defaultOutput(uint32_t& dataSize, void* data) {
    Connection::Lock lock;
    if (!Connection::instance().core()) return kStatusNotRunning;
    const Node* sink = Connection::instance().graph().defaultSink();
    const ObjectID id = sink ? objects().sink(sink->serial) : 0;
    return put(id, dataSize, data);
}

Status deviceUID(ObjectID object, uint32_t& dataSize, void* data) {
    auto serial = objects().sinkSerialOf(object);
    if (!serial) return kStatusBadObject;
    if (!data || dataSize < sizeof(StringRef)) return kStatusBadPropertySize;
    Connection::Lock lock;
    if (!Connection::instance().core()) return kStatusNotRunning;
    const Node* found = Connection::instance().graph().nodeBySerial(*serial);
    if (!found || !found->isSink()) return kStatusBadObject;
    StringRef ref = std::make_unique<PlatformString>(PlatformString{found->name}).release();
    return put(ref, dataSize, data);
}

int connectionStatus() {
    Connection::Lock lock;
    if (Connection::instance().core()) return av::kAuthorized;
    return Connection::instance().lastError() == EACCES ? av::kDenied : kNoServer;
}

// The engine until the microphone's stream is built: no input device.
class Engine final : public platform::Engine {
  public:
    std::optional<Error> start() override {
        return Error{"cvaudio.engine", kStatusNotRunning, "PipeWire: mikrofonia ei vielä tueta"};
    }
    void stop() override {}
    void removeTap() override {}
    av::AudioFormat outputFormat() override {
        return av::AudioFormat{av::CommonFormat::Float32, 0, 0, false, 0};
    }
    void installTap(uint32_t, const av::AudioFormat&, av::TapBlock) override {}
    av::ObserverToken observeConfigurationChange(std::function<void()>) override {
        return std::make_shared<int>(0);
    }
};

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
    if (objects().sinkSerialOf(object)) {
        if (address.selector != kPropertyDeviceUID) return kStatusUnknownProperty;
        return deviceUID(object, dataSize, data);
    }
    return kStatusBadObject;
}

Status Backend::createProcessTap(const TapDescription&, ObjectID&) {
    return kStatusNotRunning;
}

Status Backend::destroyProcessTap(ObjectID) {
    return kStatusBadObject;
}

Status Backend::createAggregateDevice(const plist::Dictionary&, ObjectID&) {
    return kStatusNotRunning;
}

Status Backend::destroyAggregateDevice(ObjectID) {
    return kStatusBadObject;
}

Status Backend::createIOProcIDWithBlock(IOProcID&, ObjectID, std::shared_ptr<dispatch::Queue>,
                                        IOBlock) {
    return kStatusBadObject;
}

Status Backend::deviceStart(ObjectID, IOProcID) {
    return kStatusBadObject;
}

Status Backend::deviceStop(ObjectID, IOProcID) {
    return kStatusBadObject;
}

Status Backend::destroyIOProcID(ObjectID, IOProcID) {
    return kStatusBadObject;
}

Status Backend::addPropertyListenerBlock(ObjectID object, const PropertyAddress& address,
                                         std::shared_ptr<dispatch::Queue> queue,
                                         ListenerBlock block) {
    if (!queue || !block) return kStatusIllegalOperation;
    if (object != kSystemObject) return kStatusBadObject;
    if (!(address == PropertyAddress{kPropertyDefaultOutputDevice})) return kStatusUnknownProperty;
    return kStatusNotRunning;
}

std::unique_ptr<platform::Engine> Backend::makeEngine() {
    return std::make_unique<Engine>();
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
