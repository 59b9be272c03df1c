#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "calendar/store/store.h"

// Thunderbird's calendars: the local ones and the offline copies of network calendars, read
// from the SQLite stores of the profiles in use.
namespace cv::cal::thunderbird {

// One calendar database of a profile in use, with the enabled calendars kept in it.
struct Source {
    std::filesystem::path database;  // .../calendar-data/local.sqlite or cache.sqlite
    std::vector<std::string> calendarIds;
};

// The databases that hold at least one enabled calendar with local data, each once: local
// calendars in local.sqlite, network calendars with offline support in cache.sqlite. A
// network calendar without offline support keeps nothing on disk and is not a source.
std::vector<Source> findSources();

// Whether the database can be read at all.
bool readable(const Source& source);

// The events of the sources that touch [start, end). A source that cannot be read (damaged,
// unknown schema) adds nothing.
std::vector<Event> events(const std::vector<Source>& sources, Instant start, Instant end);

}  // namespace cv::cal::thunderbird
