#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "calendar/store/store.h"

// Thunderbird's calendars: the local ones and the offline copies of network calendars, read
// from the SQLite stores of the profiles in use.
namespace cv::cal::thunderbird {

// One calendar database of a profile in use, with the enabled calendars kept in it; or the
// iCalendar file of an enabled calendar that Thunderbird keeps in a local file.
struct Source {
    std::filesystem::path database;  // .../calendar-data/local.sqlite or cache.sqlite
    std::vector<std::string> calendarIds;
    bool icsFile = false;  // database is then the calendar's .ics file
};

// The databases that hold at least one enabled calendar with local data, each once: local
// calendars in local.sqlite, network calendars with offline support in cache.sqlite. A
// network calendar without offline support keeps nothing on disk and is not a source. An
// iCalendar calendar on a file:// address is its file, read as the file itself (any offline
// copy of it would be older).
std::vector<Source> findSources();

// The local path of a file:// address (percent escapes decoded), or nothing for any other
// address, another host, or an escape that would change the path's meaning (a NUL).
std::optional<std::filesystem::path> localFileOf(const std::string& uri);

// Whether the database (or the file) can be read at all: a regular file that opens.
bool readable(const Source& source);

// The events of the sources that touch [start, end). A source that cannot be read (damaged,
// unknown schema) adds nothing.
std::vector<Event> events(const std::vector<Source>& sources, Instant start, Instant end);

}  // namespace cv::cal::thunderbird
