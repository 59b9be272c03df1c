// Many recurring items: the reader builds and expands them on several threads, and checks the
// copy on a connection of its own meanwhile. Labelled "threads" for the ThreadSanitizer build.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "calendar/store/ics/ics_events.h"
#include "calendar/store/thunderbird/store_reader.h"
#include "tests/calendar/thunderbird_stores.h"

namespace cv::cal {
namespace {

namespace fs = std::filesystem;

TEST(ThunderbirdParallelRead, ManySeriesWithExceptions) {
    ics::prepareLibrary();
    char pattern[] = "/tmp/cvcal-tb-par-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path store = fs::path(pattern) / "local.sqlite";
    // Weekly series from Monday 2026-01-05 10:00 in Helsinki; each moves its instance of
    // 2026-06-01 by an hour and renames it.
    constexpr long long first = 1767600000;  // 2026-01-05T08:00:00Z
    constexpr long long moved = 1780297200;  // 2026-06-01T07:00:00Z (summer time)
    constexpr int series = 900;
    std::string rows;
    for (int n = 0; n < series; ++n) {
        const std::string id = "'s" + std::to_string(n) + "'";
        rows +=
            "INSERT INTO cal_events (cal_id, id, title, flags, event_start, event_end, "
            "event_start_tz, event_end_tz) VALUES ('c', " +
            id + ", 'Sarja', 52, " + std::to_string(first * 1000000) + ", " +
            std::to_string((first + 1800) * 1000000) +
            ", 'Europe/Helsinki', 'Europe/Helsinki');"
            "INSERT INTO cal_recurrence VALUES ('c', " +
            id +
            ", 'RRULE:FREQ=WEEKLY');"
            "INSERT INTO cal_attendees VALUES ('c', " +
            id +
            ", NULL, NULL, 'ATTENDEE;CN=Anna:mailto:anna@example.com');"
            "INSERT INTO cal_events (cal_id, id, title, flags, event_start, event_end, "
            "event_start_tz, event_end_tz, recurrence_id, recurrence_id_tz) VALUES ('c', " +
            id + ", 'Siirretty', 4, " + std::to_string((moved + 3600) * 1000000) + ", " +
            std::to_string((moved + 5400) * 1000000) + ", 'UTC', 'UTC', " +
            std::to_string(moved * 1000000) +
            ", 'Europe/Helsinki');"
            "INSERT INTO cal_properties VALUES ('c', " +
            id + ", " + std::to_string(moved * 1000000) +
            ", 'Europe/Helsinki', 'LOCATION', 'https://meet.google.com/x');";
    }
    test::makeThunderbirdStore(store, 23, rows);
    // The week of 2026-06-01: one instance of each series, moved.
    const auto events = thunderbird::readStore(store, {"c"}, moved - 86400, moved + 5 * 86400);
    ASSERT_TRUE(events);
    ASSERT_EQ(events->size(), static_cast<std::size_t>(series));
    for (const Event& e : *events) {
        EXPECT_EQ(e.title, "Siirretty");
        EXPECT_EQ(e.startDate, moved + 3600);
        EXPECT_EQ(e.location, "https://meet.google.com/x");
    }
    // The week before: the series' own instances with their attendee.
    const auto before = thunderbird::readStore(store, {"c"}, moved - 8 * 86400, moved - 86400);
    ASSERT_TRUE(before);
    ASSERT_EQ(before->size(), static_cast<std::size_t>(series));
    EXPECT_TRUE(std::all_of(before->begin(), before->end(), [](const Event& e) {
        return e.title == "Sarja" && e.startDate == moved - 7 * 86400 && e.attendees &&
               e.attendees->size() == 1;
    }));
    fs::remove_all(pattern);
}

}  // namespace
}  // namespace cv::cal
