#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Runs a program for a test: arguments, extra environment, standard input, a deadline.
namespace cv::test {

struct RunOptions {
    std::vector<std::pair<std::string, std::string>> env;  // added to (or replacing) the test's
    std::optional<std::string> input;  // written to standard input, then closed; none: /dev/null
    std::chrono::milliseconds timeout{20000};
    // Stop reading standard output after this many bytes and close it (a reader that goes away).
    std::optional<std::size_t> closeStdoutAfter;
    // The name the program sees as its own (argv[0]) when it differs from the path run.
    std::optional<std::string> argv0;
};

struct RunResult {
    int exitStatus = -1;    // -1 when it did not exit normally
    int signal = 0;         // the signal that ended it, if any
    bool timedOut = false;  // killed at the deadline
    std::string out;
    std::string err;
    std::chrono::milliseconds elapsed{0};
};

RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

}  // namespace cv::test
