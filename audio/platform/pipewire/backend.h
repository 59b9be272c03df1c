#pragma once

#include <chrono>

#include "audio/platform/backend.h"

// The boundary on libpipewire, for a PipeWire server that answers on its native socket. Its
// operations are defined in the files that own what they touch (backend.cpp: property reads and
// the permission; process_tap.cpp, aggregate.cpp, listeners.cpp, engine.cpp).
namespace cv::pipewire {

class Backend final : public platform::Backend {
  public:
    hal::Status getPropertyData(hal::ObjectID object, const hal::PropertyAddress& address,
                                uint32_t qualifierSize, const void* qualifier, uint32_t& dataSize,
                                void* data) override;
    hal::Status createProcessTap(const hal::TapDescription& description,
                                 hal::ObjectID& tapID) override;
    hal::Status destroyProcessTap(hal::ObjectID tapID) override;
    hal::Status createAggregateDevice(const plist::Dictionary& description,
                                      hal::ObjectID& deviceID) override;
    hal::Status destroyAggregateDevice(hal::ObjectID deviceID) override;
    hal::Status createIOProcIDWithBlock(hal::IOProcID& procID, hal::ObjectID device,
                                        std::shared_ptr<dispatch::Queue> queue,
                                        hal::IOBlock block) override;
    hal::Status deviceStart(hal::ObjectID device, hal::IOProcID procID) override;
    hal::Status deviceStop(hal::ObjectID device, hal::IOProcID procID) override;
    hal::Status destroyIOProcID(hal::ObjectID device, hal::IOProcID procID) override;
    hal::Status addPropertyListenerBlock(hal::ObjectID object, const hal::PropertyAddress& address,
                                         std::shared_ptr<dispatch::Queue> queue,
                                         hal::ListenerBlock block) override;
    std::unique_ptr<platform::Engine> makeEngine() override;
    int captureAuthorizationStatus() override;
    void requestCaptureAccess(std::function<void(bool granted)> completion) override;
};

// The one instance; lives until the process ends.
Backend& backend();

// Whether a PipeWire server answers on the user's socket (libpipewire's own rules: the remote
// PIPEWIRE_REMOTE names, else pipewire-0, in PIPEWIRE_RUNTIME_DIR or XDG_RUNTIME_DIR), within
// `timeout`. A connection of a moment, on a loop of its own.
bool serverAnswers(std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));

}  // namespace cv::pipewire
