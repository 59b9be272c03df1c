#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/platform/av.h"
#include "audio/platform/dispatch.h"
#include "audio/platform/error.h"
#include "audio/platform/hal.h"
#include "audio/to16k.h"

namespace cv {

// What the computer plays, minus this process and its parent: a private process tap read through
// a private aggregate device that follows the default output device, fed cycle by cycle to its
// own 'S' converter. Made with std::make_shared: the blocks it hands the platform hold it weakly.
class SystemTap : public std::enable_shared_from_this<SystemTap> {
  public:
    // The reverse-DNS prefix of every aggregate device's "uid" (followed by ".tap." and a UUID).
    static constexpr const char* kUIDPrefix = "fi.corvelle.cvaudio";
    // How long stop() waits for the queue before it tears down without it: short enough that
    // the end of input ends the program within a second, whatever the queue still holds.
    static constexpr std::chrono::milliseconds kStopWait{500};

    // Creates no platform object and cannot fail. Tests may pass their own converter factory;
    // frames go to `frames` when given (the capture timeline), else straight out.
    explicit SystemTap(ConverterFactory factory = av::makeConverter,
                       std::shared_ptr<FrameSink> frames = nullptr);
    SystemTap(const SystemTap&) = delete;
    SystemTap& operator=(const SystemTap&) = delete;

    // Creates the tap, reads its format, builds and starts the aggregate device, logs the start
    // line and follows the default output from then on. Returns the error of the step that
    // failed; nothing made before it is undone (stop() removes it).
    std::optional<Error> start();
    // Stops and destroys the IO proc and the aggregate device, then the tap. Never fails; with
    // nothing to remove it calls nothing on the platform.
    void stop();

  private:
    std::optional<Error> buildAggregate(const std::string& tapUID);
    void removeAggregate();
    void watchOutputDevice(const std::string& tapUID);
    void outputDeviceChanged(const std::string& tapUID);
    void ioCycle(const av::AudioBufferList& input);
    void teardown();

    hal::ObjectID tapID = 0;
    hal::ObjectID aggID = 0;
    hal::IOProcID procID = 0;  // 0: none
    const std::shared_ptr<dispatch::Queue> queue;
    To16k conv;
    std::optional<av::AudioFormat> format;

    // Guards tapID, aggID and procID between a rebuild on queue and a stop() that could not
    // wait for queue. The IO block never takes it.
    std::mutex objectsLock;
};

}  // namespace cv
