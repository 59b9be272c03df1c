#pragma once

#include <memory>

#include "calendar/store/backend.h"

// What the program and the loadable module of the desktop's calendar service agree on: the
// module's file name and the one function it exports, which makes its backend.
namespace cv::cal::eds {

inline constexpr const char* moduleFile = "cvcal-eds.so";
inline constexpr const char* moduleEntry = "cvcal_eds_backend";
using ModuleEntry = void (*)(std::unique_ptr<Backend>& made);

}  // namespace cv::cal::eds
