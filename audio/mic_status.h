#pragma once

#include <string>

namespace cv {

// The word for the current status; asks nobody.
std::string micStatus();

}  // namespace cv
