#pragma once

#include <string>
#include <vector>

namespace cv::frames {

// Writes 16 kHz mono float32 samples as a WAVE file. False when it cannot be written or is
// too long for the format's 32-bit sizes.
bool writeWav(const std::string& path, const std::vector<float>& samples);

}  // namespace cv::frames
