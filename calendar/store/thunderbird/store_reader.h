#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "calendar/store/store.h"

namespace cv::cal::thunderbird {

// The schema versions of Thunderbird's calendar stores whose tables we know.
constexpr int knownSchemaVersions[] = {22, 23};

// The events of the given calendars (cal_id values) in one of Thunderbird's calendar databases
// (local.sqlite or cache.sqlite) that touch [start, end): recurring ones expanded with the
// file store's recurrence code, exceptions applied, cancelled items and items deleted in an
// offline cache left out. The database is read through a private copy. Nothing when the store
// cannot be read: not a database, damaged, or of a schema version we do not know.
std::optional<std::vector<Event>> readStore(const std::filesystem::path& database,
                                            const std::vector<std::string>& calendarIds,
                                            Instant start, Instant end);

}  // namespace cv::cal::thunderbird
