#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "audio/platform/hal.h"
#include "audio/platform/process_family.h"

// Process taps on PipeWire: what every played stream gives, minus those whose client's sound
// counts to an excluded process or its descendants. As on the pulse path the format is fixed,
// float32 mono at 16 kHz: each stream is recorded at its node's own format and converted into
// it once, by us.
namespace cv::pipewire {

struct Tap {
    hal::ObjectID id = 0;
    std::string uid;
    std::vector<pid_t> excluded;
    std::shared_ptr<platform::ProcessFamily> family;
    double rate = 16000;
    static constexpr uint32_t kChannels = 1;
};

std::shared_ptr<const Tap> findTap(hal::ObjectID id);
std::shared_ptr<const Tap> findTapByUID(const std::string& uid);
// Disconnects the capture of a tap that goes (aggregate.cpp); takes the loop lock.
void endTapCapture(hal::ObjectID tapID);

}  // namespace cv::pipewire
