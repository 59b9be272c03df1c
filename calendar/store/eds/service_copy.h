#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace cv::cal::eds {

// The copy the desktop's calendar service keeps of an online calendar (its cache.db: the
// table ECacheObjects with one iCalendar component a row, and the zones in timezones), read
// through a private copy of the database, never the service's own file: the zones and every
// component not deleted while offline, as one VCALENDAR text. Nothing when it cannot be read,
// or when the service has not finished a sync into it yet (ECacheKeys holds the server's sync
// tag once it has).
std::optional<std::string> copyOfCalendar(const std::filesystem::path& database);

}  // namespace cv::cal::eds
