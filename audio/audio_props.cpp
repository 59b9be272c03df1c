#include "audio/audio_props.h"

#include <memory>

namespace cv {

namespace {

struct StringRelease {
    void operator()(hal::StringRef string) const { hal::releaseString(string); }
};
// The 'uid ' read hands over ownership of the string: released once, on every path.
using OwnedString = std::unique_ptr<const hal::PlatformString, StringRelease>;

}  // namespace

std::optional<hal::ObjectID> processObject(int32_t pid) {
    hal::ObjectID object = 0;
    const hal::Status status = getProp(
        hal::kSystemObject, hal::kPropertyTranslatePIDToProcessObject, object, &pid, sizeof pid);
    if (status != hal::kStatusOK || object == 0) return std::nullopt;
    return object;
}

std::optional<std::string> defaultOutputUID() {
    hal::ObjectID device = 0;
    if (getProp(hal::kSystemObject, hal::kPropertyDefaultOutputDevice, device) != hal::kStatusOK ||
        device == 0)
        return std::nullopt;
    hal::StringRef ref = nullptr;
    // On a failed read the variable holds nothing of ours to release.
    if (getProp(device, hal::kPropertyDeviceUID, ref) != hal::kStatusOK || ref == nullptr)
        return std::nullopt;
    const OwnedString uid(ref);
    return hal::stringText(uid.get());
}

std::optional<std::string> audioServerName() {
    hal::StringRef ref = nullptr;
    if (getProp(hal::kSystemObject, hal::kPropertyAudioServer, ref) != hal::kStatusOK ||
        ref == nullptr)
        return std::nullopt;
    const OwnedString name(ref);
    return hal::stringText(name.get());
}

}  // namespace cv
