#pragma once

#include <string>
#include <vector>

// The world of the test-only program build, read from the file that CVAUDIO_SIM_SCRIPT names.
// One setting per line: a key, a space, the rest of the line as words. '#' starts a comment.
// Unit tests script the sim through its C++ interfaces instead and never set the variable.
namespace cv::sim {

struct ScriptLine {
    std::string key;
    std::vector<std::string> words;
};

// Every line of the script, in file order; empty when there is no script.
const std::vector<ScriptLine>& scriptLines();

}  // namespace cv::sim
