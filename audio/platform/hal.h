#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio/platform/av.h"
#include "audio/platform/dispatch.h"
#include "audio/platform/plist.h"

// The audio hardware layer: objects by id, property reads, process taps, aggregate devices,
// IO procs with blocks, and property listeners. Every call returns a status, 0 on success.
namespace cv::hal {

using ObjectID = uint32_t;  // 0 is no object
using Status = int32_t;

constexpr ObjectID kSystemObject = 1;

constexpr uint32_t fourCC(const char (&c)[5]) {
    return (uint32_t(uint8_t(c[0])) << 24) | (uint32_t(uint8_t(c[1])) << 16) |
           (uint32_t(uint8_t(c[2])) << 8) | uint32_t(uint8_t(c[3]));
}

constexpr uint32_t kScopeGlobal = fourCC("glob");
constexpr uint32_t kElementMain = 0;

constexpr uint32_t kPropertyTranslatePIDToProcessObject = fourCC("id2p");
constexpr uint32_t kPropertyTapFormat = fourCC("tfmt");
constexpr uint32_t kPropertyDefaultOutputDevice = fourCC("dOut");
constexpr uint32_t kPropertyDeviceUID = fourCC("uid ");
// The system object's 'srvr': the interface to the sound server that the platform chose at start,
// as a StringRef like 'uid '. A platform with only one need not answer it.
constexpr uint32_t kPropertyAudioServer = fourCC("srvr");

// Statuses the backends report.
constexpr Status kStatusOK = 0;
constexpr Status kStatusBadObject = fourCC("!obj");
constexpr Status kStatusUnknownProperty = fourCC("who?");
constexpr Status kStatusBadPropertySize = fourCC("!siz");
constexpr Status kStatusIllegalOperation = fourCC("nope");
constexpr Status kStatusUnspecified = fourCC("what");
constexpr Status kStatusNotRunning = fourCC("stop");

struct PropertyAddress {
    uint32_t selector = 0;
    uint32_t scope = kScopeGlobal;
    uint32_t element = kElementMain;
    bool operator==(const PropertyAddress&) const = default;
};

// Reads a property into data (dataSize bytes in; the size written back out).
Status getPropertyData(ObjectID object, const PropertyAddress& address, uint32_t qualifierSize,
                       const void* qualifier, uint32_t& dataSize, void* data);

// The 'uid ' property is a reference to a string that the reader owns and releases once.
struct PlatformString;
using StringRef = const PlatformString*;
std::string stringText(StringRef string);
void releaseString(StringRef string);

enum class MuteBehavior : int32_t { Unmuted = 0, Muted = 1, MutedWhenTapped = 2 };

// What a process tap takes: a stereo mix of every process's output but the excluded ones.
struct TapDescription {
    std::vector<ObjectID> excludedProcesses;
    std::string name;
    bool isPrivate = false;
    MuteBehavior muteBehavior = MuteBehavior::Unmuted;
    std::string uuid;  // canonical upper-case text, assigned when the description is made

    static TapDescription stereoGlobalTapButExcludeProcesses(std::vector<ObjectID> processes);
};

Status createProcessTap(const TapDescription& description, ObjectID& tapID);
Status destroyProcessTap(ObjectID tapID);

// The keys of an aggregate-device description. The logic writes every one; the Linux backend
// acts on "taps" and "master" only, since a private capture of ours has no other settings,
// and the rest are for a platform that takes the description whole.
inline constexpr const char* kAggregateNameKey = "name";
inline constexpr const char* kAggregateUIDKey = "uid";
inline constexpr const char* kAggregateIsPrivateKey = "private";
inline constexpr const char* kAggregateIsStackedKey = "stacked";
inline constexpr const char* kAggregateTapAutoStartKey = "tapautostart";
inline constexpr const char* kAggregateTapListKey = "taps";
inline constexpr const char* kAggregateMainSubDeviceKey = "master";
inline constexpr const char* kAggregateSubDeviceListKey = "subdevices";
inline constexpr const char* kSubTapDriftCompensationKey = "drift";
inline constexpr const char* kSubTapUIDKey = "uid";
inline constexpr const char* kSubDeviceUIDKey = "uid";

Status createAggregateDevice(const plist::Dictionary& description, ObjectID& deviceID);
Status destroyAggregateDevice(ObjectID deviceID);

// An IO proc registered on a device; 0 is none.
using IOProcID = uint64_t;
// Called once per IO cycle with the device's input buffers, valid for the call only. Calls of one
// IO proc never overlap. They run on `queue`, or on the backend's own audio thread where a
// hand-off would cost more than the block (the Linux backend): a block must not wait, nor call
// the functions below.
using IOBlock = std::function<void(const av::AudioBufferList& input)>;

Status createIOProcIDWithBlock(IOProcID& procID, ObjectID device,
                               std::shared_ptr<dispatch::Queue> queue, IOBlock block);
Status deviceStart(ObjectID device, IOProcID procID);
Status deviceStop(ObjectID device, IOProcID procID);
Status destroyIOProcID(ObjectID device, IOProcID procID);

using ListenerBlock = std::function<void(uint32_t count, const PropertyAddress* addresses)>;
// The block runs on the queue each time the property changes; it stays registered. Only the
// system object's default output device can be listened to: another object is a bad object,
// another property an unknown one; no queue or no block is an illegal operation.
Status addPropertyListenerBlock(ObjectID object, const PropertyAddress& address,
                                std::shared_ptr<dispatch::Queue> queue, ListenerBlock block);

}  // namespace cv::hal
