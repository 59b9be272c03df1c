#pragma once

#include <string>
#include <vector>

namespace cv {

// What --help prints: the modes, their arguments and where to read on.
std::string helpText();

// Answers --help and --version (status 0) when the arguments ask for either; otherwise returns.
void answerInfoRequest(const std::vector<std::string>& args);

// Frames are binary: written to a terminal they are noise that fills the screen, and a capture
// there never ends by itself. Ends the process with one log line and status 2 when standard
// output is a terminal; otherwise returns.
void refuseTerminalOutput();

}  // namespace cv
