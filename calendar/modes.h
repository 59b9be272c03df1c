#pragma once

#include <string>
#include <vector>

#include "calendar/store/store.h"

namespace cv::cal {

// The calendar permission word of the current authorization status: "kysymatta", "kaytossa"
// or "estetty".
std::string state();

// What --help prints: the modes, the hours rule and the exit statuses.
std::string helpText();

// Picks the mode from args (program path first) and runs it. Returns the exit status.
int runMode(EventStore& store, const std::vector<std::string>& args);

}  // namespace cv::cal
