#pragma once

#include <string>

#include "audio/platform/hal.h"

// The string a 'uid ' read hands out, for the Linux backends (platform/linux/ releases it).
namespace cv::hal {

struct PlatformString {
    std::string text;
};

}  // namespace cv::hal
