#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/store/ics/ics_events.h"
#include "calendar/store/store.h"

// One iCalendar file, read with its length and within the bounds of bounds.h, whatever it
// holds: NUL bytes, components nested without end, lines of any length, a missing END.
namespace cv::cal::ics {

// Reads at most maxFileBytes of a regular file into text. truncated tells whether the file
// went on: text then ends at its last whole line. False when the file cannot be read.
bool readCalendarFile(const std::filesystem::path& path, std::string& text, bool& truncated);

// The same for a file named relative to an open folder: a vdir's thousands of files are
// opened without walking the folder's path each time.
bool readCalendarFile(int folder, const char* name, std::string& text, bool& truncated);

// The events of one file's text that touch the window [start, end). Only the events that can
// touch it are handed to libical; the rest cost one pass over their lines. When truncated, a
// component that the text leaves open is dropped rather than closed.
std::vector<Event> eventsOfText(std::string_view text, Instant start, Instant end,
                                ZoneDatabase& zones, bool truncated = false);

// The X-WR-TIMEZONE of a calendar file, the zone its floating times are meant in, as the
// events of the file are read in it; none when it has none or cannot be read.
std::optional<std::string> floatingZoneOfFile(const std::filesystem::path& path);

}  // namespace cv::cal::ics
