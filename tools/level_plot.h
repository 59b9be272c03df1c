#pragma once

#include <optional>
#include <string>

#include "tools/output_file.h"
#include "tools/recording.h"

namespace cv::plot {

// Draws the levels of 'S' and 'M' over time, one lane above the other on one time axis, with
// each stream's summary, the stretches without sound data, where the two drift apart, and a
// legend, into a PNG of kWidth x kHeight (plot_layout.h). `title` names the input. Returns the
// reason when the file cannot be written.
std::optional<std::string> writeLevelPlot(cv::frames::OutputFile& file,
                                          const cv::frames::Recording& recording,
                                          const std::string& title);

}  // namespace cv::plot
