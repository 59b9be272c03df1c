#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "audio/platform/hal.h"
#include "audio/platform/pulse/process_family.h"

// Process taps: what every sink plays, minus the sink inputs of the excluded processes. A tap is
// a description the capture of its aggregate devices follows. Its format is fixed: float32 mono
// at 16 kHz, the rate of every frame, since each monitor stream is recorded at its own sink's
// format and converted into the tap's by libsoxr once (`StreamConverter`); the logic's own
// converter then has the same rate on both sides, which libsoxr passes through unchanged. So
// no sink, default or not, changes what the tap delivers, and nothing is resampled twice.
namespace cv::pulse {

struct Tap {
    hal::ObjectID id = 0;
    std::string uid;
    std::vector<pid_t> excluded;
    // The excluded processes and their descendants.
    std::shared_ptr<ProcessFamily> family;
    double rate = 16000;
    static constexpr uint32_t kChannels = 1;

    av::StreamDescription streamDescription() const;
};

std::shared_ptr<const Tap> findTap(hal::ObjectID id);
std::shared_ptr<const Tap> findTapByUID(const std::string& uid);
// Disconnects the capture of a tap that goes (aggregate.cpp); takes the loop lock.
void endTapCapture(hal::ObjectID tapID);

}  // namespace cv::pulse
