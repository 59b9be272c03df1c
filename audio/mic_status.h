#pragma once

#include <string>

namespace cv {

// The word for a microphone authorization status.
std::string micStatusWord(int status);
// The word for the current status; asks nobody.
std::string micStatus();

}  // namespace cv
