#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>

#include "tools/frame_reader.h"
#include "tools/level_track.h"

// The live meters of cvframes: the thread that reads the stream adds frames to a LiveMeter, and
// a LiveView draws snapshots of it on a thread of its own, so that a slow terminal never holds
// up the reading (and, through the pipe, the program that writes the stream).
namespace cv::frames {

struct MeterReading {
    uint64_t samples = 0;
    std::optional<Level> level;  // over the last 0.1 s; none before the first frame
};

struct MeterSnapshot {
    MeterReading system;      // 'S'
    MeterReading microphone;  // 'M'
};

class LiveMeter {
  public:
    static constexpr uint64_t kWindowSamples = 1600;  // 0.1 s

    // Samples of other kinds than 'S' and 'M' are not metered.
    void add(uint8_t kind, std::span<const float> samples);
    MeterSnapshot snapshot() const;

  private:
    static constexpr std::size_t kBlocks = kWindowSamples / LevelTrack::kBlockSamples + 1;
    mutable std::mutex lock_;
    LevelTrack system_{kBlocks};
    LevelTrack microphone_{kBlocks};
};

// The three lines redrawn on a terminal, each ending in a line feed, each no wider than
// `columns` (the names are shortened, then the bars, and a line is cut only below 40 columns).
std::string meterLines(const MeterSnapshot& snapshot, int columns = 80);
// The one plain line written each second when the output is not a terminal, with a line feed.
std::string meterLine(const MeterSnapshot& snapshot);

// Draws a meter to fd: on a terminal ten times a second, in place; otherwise one line a second.
// A draw that is late (the output was slow) is skipped, never queued. The drawing thread blocks
// SIGINT, so that the signal reaches the reading thread.
class LiveView {
  public:
    LiveView(const LiveMeter& meter, int fd, bool terminal);
    ~LiveView();
    LiveView(const LiveView&) = delete;
    LiveView& operator=(const LiveView&) = delete;

    // Ends the drawing thread; on a terminal the meters are drawn one last time.
    void finish();

  private:
    void run(const std::stop_token& stop);
    void draw();

    const LiveMeter& meter_;
    const int fd_;
    const bool terminal_;
    bool drawn_ = false;  // only the drawing thread touches it until finish() has joined
    bool failed_ = false;
    std::mutex waitLock_;
    std::condition_variable_any wake_;
    std::jthread thread_;
};

}  // namespace cv::frames
