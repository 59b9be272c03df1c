#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "audio/platform/hal.h"
#include "audio/platform/pulse/process_family.h"

// Process taps: what the default sink plays, minus the sink inputs of the excluded processes.
// A tap is a description the aggregate device's capture follows; its format, fixed when it is
// made, is float32 stereo at the rate of the default sink of that moment, so that rebuilding
// around another sink never changes what the tap delivers.
namespace cv::pulse {

struct Tap {
    hal::ObjectID id = 0;
    std::string uid;
    std::vector<pid_t> excluded;
    // The excluded processes and their descendants.
    std::shared_ptr<ProcessFamily> family;
    double rate = 48000;
    static constexpr uint32_t kChannels = 2;

    av::StreamDescription streamDescription() const;
};

std::shared_ptr<const Tap> findTap(hal::ObjectID id);
std::shared_ptr<const Tap> findTapByUID(const std::string& uid);

}  // namespace cv::pulse
