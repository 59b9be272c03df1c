#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/process.h"
#include "tools/frame_reader.h"

// A running cvaudio for a test: its frames read as they come (so it never blocks on the pipe),
// its log kept in a file, its standard input held open until finish().
namespace cv::testpulse {

using cv::test::Env;
using cv::test::Process;

class CvaudioRun {
  public:
    // argv[0] is the program (cvaudio, or a parent that starts it).
    CvaudioRun(const std::vector<std::string>& argv, const Env& env, const std::string& logFile);
    ~CvaudioRun();

    std::vector<float> samples(uint8_t kind) const;
    std::size_t count(uint8_t kind) const;
    std::string log() const;
    // Waits until the log holds `text` `times` times.
    bool waitLog(const std::string& text, std::chrono::milliseconds timeout, int times = 1) const;
    bool waitCount(uint8_t kind, std::size_t n, std::chrono::milliseconds timeout) const;
    // Closes standard input and waits for the exit status (none on a timeout).
    std::optional<int> finish(std::chrono::milliseconds timeout);
    Process& child() { return child_; }
    bool badStream() const { return bad_; }
    // A parent that stops reading (true) and reads again (false).
    void pauseReading(bool paused) { paused_ = paused; }
    // When the program was started.
    std::chrono::steady_clock::time_point started() const { return started_; }

  private:
    void take(std::string_view bytes);

    std::string logFile_;
    frames::Reader reader_;
    mutable std::mutex mutex_;
    std::vector<float> s_, m_;
    std::atomic<bool> bad_{false};
    std::atomic<bool> paused_{false};
    std::chrono::steady_clock::time_point started_;
    // Last, so that it goes first: its reader calls take() until the child is gone.
    Process child_;
};

int occurrences(const std::string& text, const std::string& what);

}  // namespace cv::testpulse
