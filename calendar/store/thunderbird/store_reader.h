#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "calendar/store/store.h"

struct sqlite3;

namespace cv::cal::thunderbird {

// The schema versions of Thunderbird's calendar stores whose tables we know.
constexpr int knownSchemaVersions[] = {22, 23};

// What reading one store may cost. A store comes from Thunderbird, but an invitation it
// imported, a damaged profile or another local user may have put anything in it: the read
// holds to these bounds, whatever the schema says (a view, an endless recursive query, values
// of any size), and a store that passes one is skipped as a damaged one is.
struct StoreBounds {
    // From the first copy to the last row, both attempts included.
    std::chrono::milliseconds time;
    // Of the database, its -wal and its -journal each, as of a calendar file: larger is not
    // copied, and holes are copied as holes.
    std::size_t fileBytes;
    // SQLite's heap, for all its connections in the process.
    std::int64_t heapBytes;
    // The longest value SQLite hands over. A value longer than a calendar file's line
    // (maxLineBytes) is read as absent, as such a line is.
    std::size_t valueBytes;
    // What one calendar's rows may hold in memory: their text and 512 bytes a row (what a row
    // costs us besides its text).
    std::size_t rowBytesPerCalendar;
};
inline constexpr StoreBounds storeBounds{std::chrono::seconds(8), std::size_t{256} << 20,
                                         std::int64_t{256} << 20, std::size_t{64} << 20,
                                         std::size_t{128} << 20};

// The events of the given calendars (cal_id values) in one of Thunderbird's calendar databases
// (local.sqlite or cache.sqlite) that touch [start, end): recurring ones expanded with the
// file store's recurrence code, exceptions applied, cancelled items and items deleted in an
// offline cache left out. The database is read through a private copy. Nothing when the store
// cannot be read: not a database, damaged, or of a schema version we do not know.
std::optional<std::vector<Event>> readStore(const std::filesystem::path& database,
                                            const std::vector<std::string>& calendarIds,
                                            Instant start, Instant end);

// The same from a database already open, as is, without the copy, the schema checks or the
// bounds of time and memory: the rows of the store's tables made into events (the fuzz target
// of the conversion reads an in-memory database through it).
std::optional<std::vector<Event>> readOpenStore(sqlite3* db,
                                                const std::vector<std::string>& calendarIds,
                                                Instant start, Instant end);

}  // namespace cv::cal::thunderbird
