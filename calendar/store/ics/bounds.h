#pragma once

#include <cstddef>

// What one calendar file or one configuration may cost. Each bound lies far beyond what a real
// calendar needs, so that only a broken or hostile file ever meets it; docs/calendar.md gives
// the reasons.
namespace cv::cal::ics {

// Bytes read of one file; the rest is left unread and the file ends at its last whole line.
constexpr std::size_t maxFileBytes = std::size_t{256} << 20;

// Bytes read of one configuration file (prefs.js, profiles.ini, a .source file, khal's
// configuration); the rest is left unread, as for a calendar file.
constexpr std::size_t maxSettingsFileBytes = std::size_t{16} << 20;

// Bytes of one unfolded content line; a longer line is left out.
constexpr std::size_t maxLineBytes = std::size_t{4} << 20;

// Instances one file may list.
constexpr std::size_t maxInstancesPerFile = 100000;

// Instances one series may list, so that one runaway rule leaves room for the file's other
// meetings (an hourly series over a year holds 8 760).
constexpr std::size_t maxInstancesPerSeries = 10000;

// Steps of libical's recurrence iterator one file may take.
constexpr std::size_t maxRecurrenceStepsPerFile = 4000000;

// Patterns one khal path may expand into through its braces, and paths one khal configuration
// may name in all.
constexpr std::size_t maxGlobPatterns = 1024;
constexpr std::size_t maxGlobPaths = 4096;

}  // namespace cv::cal::ics
