#pragma once

#include "audio/platform/process_family.h"

// The process family is shared by every Linux backend; the pulse backend names it as its own.
namespace cv::pulse {

using platform::initIsTheSystems;
using platform::ProcessEntry;
using platform::ProcessFamily;
using platform::readProcess;

}  // namespace cv::pulse
