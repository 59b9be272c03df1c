#pragma once

#include <cstdint>

// Where cvframes --plot draws what: the picture's size, the two lanes ('S' above 'M') on one
// time axis, and their colours. The picture is read back by the tests through these too.
namespace cv::plot {

constexpr int kWidth = 1200;
constexpr int kHeight = 640;

// Levels are drawn in dBFS, from this floor (the lane's bottom) to 0 (its top).
constexpr double kFloorDb = -60;

struct Rect {
    double x, y, w, h;
};

struct Rgb {
    double r, g, b;
};

struct Lane {
    uint8_t kind;
    const char* name;
    Rgb rms;   // from the floor up to the RMS level
    Rgb peak;  // on from there up to the peak level
};

constexpr Lane kLanes[2] = {
    {'S', "system audio", {0.13, 0.40, 0.72}, {0.60, 0.75, 0.91}},
    {'M', "microphone", {0.82, 0.37, 0.04}, {0.98, 0.76, 0.52}},
};

// Columns with runs of exact zeros (no sound data) are shaded in this colour behind their
// levels; where 'S' and 'M' are more than two frames apart, a band of kDrift lies between the
// lanes.
constexpr Rgb kNoSound{0.99, 0.86, 0.80};
constexpr Rgb kDrift{0.80, 0.10, 0.10};

constexpr double kLeft = 84;
constexpr double kRight = 36;
constexpr double kTitleHeight = 50;
constexpr double kHeaderHeight = 28;
constexpr double kAreaHeight = 200;
constexpr double kLaneGap = 22;

// The plotting area of lane i (0 'S', 1 'M'). One pixel column of it is one slice of time.
constexpr Rect laneArea(int i) {
    return {kLeft, kTitleHeight + i * (kHeaderHeight + kAreaHeight + kLaneGap) + kHeaderHeight,
            kWidth - kLeft - kRight, kAreaHeight};
}

constexpr int kColumns = static_cast<int>(kWidth - kLeft - kRight);

// The band between the lanes that marks where 'S' and 'M' are apart.
constexpr Rect driftBand() {
    const Rect s = laneArea(0);
    return {s.x, s.y + s.h + 5, s.w, 7};
}

// The legend's two lines, below the time axis.
constexpr double kLegendTop = kTitleHeight + 2 * (kHeaderHeight + kAreaHeight) + kLaneGap + 56;

// The time at the middle of a column, on an axis `seconds` long.
constexpr double columnTime(int column, double seconds) {
    return (column + 0.5) * seconds / kColumns;
}

}  // namespace cv::plot
