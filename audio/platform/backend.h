#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "audio/platform/av.h"
#include "audio/platform/hal.h"

// One Linux backend of the boundary (hal.h, av.h) as an object, so that the program can carry two
// and serve the boundary's free functions from the one chosen at start (platform/linux/). Each
// operation means what its namesake in hal.h or av.h says.
namespace cv::platform {

// What an av::AudioEngine and its InputNode ask of a backend's engine.
class Engine {
  public:
    virtual ~Engine() = default;
    virtual std::optional<Error> start() = 0;
    virtual void stop() = 0;
    virtual void removeTap() = 0;
    virtual av::AudioFormat outputFormat() = 0;
    virtual void installTap(uint32_t bufferSize, const av::AudioFormat& format,
                            av::TapBlock block) = 0;
    virtual av::ObserverToken observeConfigurationChange(std::function<void()> block) = 0;
};

class Backend {
  public:
    virtual ~Backend() = default;

    // The 'uid ' property is answered as text; the boundary hands it out as a StringRef.
    virtual hal::Status getPropertyData(hal::ObjectID object, const hal::PropertyAddress& address,
                                        uint32_t qualifierSize, const void* qualifier,
                                        uint32_t& dataSize, void* data) = 0;
    virtual hal::Status createProcessTap(const hal::TapDescription& description,
                                         hal::ObjectID& tapID) = 0;
    virtual hal::Status destroyProcessTap(hal::ObjectID tapID) = 0;
    virtual hal::Status createAggregateDevice(const plist::Dictionary& description,
                                              hal::ObjectID& deviceID) = 0;
    virtual hal::Status destroyAggregateDevice(hal::ObjectID deviceID) = 0;
    virtual hal::Status createIOProcIDWithBlock(hal::IOProcID& procID, hal::ObjectID device,
                                                std::shared_ptr<dispatch::Queue> queue,
                                                hal::IOBlock block) = 0;
    virtual hal::Status deviceStart(hal::ObjectID device, hal::IOProcID procID) = 0;
    virtual hal::Status deviceStop(hal::ObjectID device, hal::IOProcID procID) = 0;
    virtual hal::Status destroyIOProcID(hal::ObjectID device, hal::IOProcID procID) = 0;
    virtual hal::Status addPropertyListenerBlock(hal::ObjectID object,
                                                 const hal::PropertyAddress& address,
                                                 std::shared_ptr<dispatch::Queue> queue,
                                                 hal::ListenerBlock block) = 0;

    virtual std::unique_ptr<Engine> makeEngine() = 0;

    virtual int captureAuthorizationStatus() = 0;
    virtual void requestCaptureAccess(std::function<void(bool granted)> completion) = 0;
};

}  // namespace cv::platform
