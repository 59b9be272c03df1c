// The boundary's free functions on Linux, each served by the backend chosen at the first call:
// libpipewire when a PipeWire server answers on the user's socket, else libpulse.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "audio/platform/av.h"
#include "audio/platform/backend.h"
#include "audio/platform/hal.h"
#include "audio/platform/linux/choice.h"
#include "audio/platform/pipewire/backend.h"
#include "audio/platform/platform_string.h"
#include "audio/platform/property_data.h"
#include "audio/platform/pulse/backend.h"

namespace cv::platform {

namespace {

// Off until the native backend passes every capture suite: PipeWire is then reached through its
// pulse server unless CVAUDIO_BACKEND says "pipewire".
constexpr bool kNativeByDefault = false;

// Keeps the path beside the backend it led to, so that serverName can answer from the choice
// itself. The pointer does not own: it refers to the object the backend accessor returned.
struct Chosen {
    ServerPath path;
    Backend* backend;
};

// Later changes to CVAUDIO_BACKEND have no effect, and threads that arrive during the first call
// wait for the initializer to finish.
const Chosen& chosen() {
    // Once, on whichever thread asks first; the backends live until the process ends.
    static const Chosen c = [] {
        // With kNativeByDefault false the probe is never called: "pipewire" gives Native, and an
        // unset or other value gives Pulse.
        const ServerPath path = choosePath(std::getenv("CVAUDIO_BACKEND"), kNativeByDefault,
                                           [] { return pipewire::serverAnswers(); });
        // The casts give both arms one type, which the conditional needs. Only the chosen arm is
        // evaluated, so the other accessor is not called here.
        Backend* b = path == ServerPath::Native ? static_cast<Backend*>(&pipewire::backend())
                                                : static_cast<Backend*>(&pulse::backend());
        return Chosen{path, b};
    }();
    return c;
}

Backend& backend() {
    return *chosen().backend;
}

// Names the route, not the server at its far end: a PipeWire server reached through its pulse
// server still reads as "libpulse".
hal::Status serverName(uint32_t& dataSize, void* data) {
    return hal::putString(chosen().path == ServerPath::Native ? "PipeWire" : "libpulse", dataSize,
                          data);
}

}  // namespace

}  // namespace cv::platform

namespace cv::hal {

using platform::backend;

Status getPropertyData(ObjectID object, const PropertyAddress& address, uint32_t qualifierSize,
                       const void* qualifier, uint32_t& dataSize, void* data) {
    // The braces leave scope and element at their defaults, global and main, so a 'srvr' read with
    // another scope or element goes on to the backend. The qualifier plays no part in this answer.
    if (object == kSystemObject && address == PropertyAddress{kPropertyAudioServer})
        return platform::serverName(dataSize, data);
    return backend().getPropertyData(object, address, qualifierSize, qualifier, dataSize, data);
}

// Returns a copy, which stays valid after releaseString; null gives an empty string.
std::string stringText(StringRef string) {
    return string ? string->text : std::string();
}

// Deletes the string when `owned` leaves scope. Null does nothing, but a second release of the
// same reference would free it twice, so copy the text out first.
void releaseString(StringRef string) {
    // Takes back what a read handed out.
    std::unique_ptr<const PlatformString> owned(string);
}

Status createProcessTap(const TapDescription& description, ObjectID& tapID) {
    return backend().createProcessTap(description, tapID);
}

Status destroyProcessTap(ObjectID tapID) {
    return backend().destroyProcessTap(tapID);
}

Status createAggregateDevice(const plist::Dictionary& description, ObjectID& deviceID) {
    return backend().createAggregateDevice(description, deviceID);
}

Status destroyAggregateDevice(ObjectID deviceID) {
    return backend().destroyAggregateDevice(deviceID);
}

// On the PipeWire backend a null queue or empty block gives kStatusIllegalOperation; the queue is
// otherwise unused there, as blocks run on the data thread.
Status createIOProcIDWithBlock(IOProcID& procID, ObjectID device,
                               std::shared_ptr<dispatch::Queue> queue, IOBlock block) {
    return backend().createIOProcIDWithBlock(procID, device, std::move(queue), std::move(block));
}

Status deviceStart(ObjectID device, IOProcID procID) {
    return backend().deviceStart(device, procID);
}

Status deviceStop(ObjectID device, IOProcID procID) {
    return backend().deviceStop(device, procID);
}

Status destroyIOProcID(ObjectID device, IOProcID procID) {
    return backend().destroyIOProcID(device, procID);
}

Status addPropertyListenerBlock(ObjectID object, const PropertyAddress& address,
                                std::shared_ptr<dispatch::Queue> queue, ListenerBlock block) {
    return backend().addPropertyListenerBlock(object, address, std::move(queue), std::move(block));
}

}  // namespace cv::hal

namespace cv::av {

struct AudioEngine::Impl {
    std::unique_ptr<platform::Engine> engine;
};

// Asks the backend for an engine at once, so constructing the first AudioEngine can be what
// settles the choice of backend.
AudioEngine::AudioEngine()
    : impl_(std::make_unique<Impl>(Impl{platform::backend().makeEngine()})), node_(*this) {}

// Defaulted here, where Impl is a complete type, because destroying it needs the full definition.
AudioEngine::~AudioEngine() = default;

std::optional<Error> AudioEngine::start() {
    return impl_->engine->start();
}

void AudioEngine::stop() {
    impl_->engine->stop();
}

void InputNode::removeTap(uint32_t bus) {
    // Bus 0 is the only one served; for another the call does nothing.
    if (bus != 0) return;
    engine_.impl().engine->removeTap();
}

AudioFormat InputNode::outputFormat(uint32_t bus) {
    // The zero channel count marks a bus that does not exist: PCMBuffer::make and wrap both refuse
    // such a format.
    if (bus != 0) return AudioFormat{CommonFormat::Float32, 0, 0, false, 0};
    return engine_.impl().engine->outputFormat();
}

void InputNode::installTap(uint32_t bus, uint32_t bufferSize, const AudioFormat& format,
                           TapBlock block) {
    // On another bus the block is dropped and never called, and the caller gets no sign of it.
    if (bus != 0) return;
    engine_.impl().engine->installTap(bufferSize, format, std::move(block));
}

ObserverToken observeConfigurationChange(AudioEngine& engine, std::function<void()> block) {
    return engine.impl().engine->observeConfigurationChange(std::move(block));
}

int captureAuthorizationStatus() {
    return platform::backend().captureAuthorizationStatus();
}

// The PipeWire backend answers through dispatch::globalAsync, so the completion must not count on
// running on the caller's thread.
void requestCaptureAccess(std::function<void(bool granted)> completion) {
    platform::backend().requestCaptureAccess(std::move(completion));
}

}  // namespace cv::av
