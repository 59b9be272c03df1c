// Thunderbird calendar stores made by the tests themselves, with the tables the reader uses.

#pragma once

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace cv::cal::test {

// rows is appended verbatim after the schema, so it must be complete SQL statements against the
// four tables made there, or empty. The path must not already hold such a store: CREATE TABLE
// would fail on the second call, and sqlite3_exec stops at the first error, so no rows would be
// added.
inline void makeThunderbirdStore(const std::filesystem::path& path, int version,
                                 const std::string& rows) {
    std::filesystem::create_directories(path.parent_path());
    sqlite3* db = nullptr;
    // In a helper, ASSERT returns only from the helper itself; the calling test runs on unless it
    // checks for the failure.
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const std::string sql =
        "PRAGMA journal_mode=WAL;"
        "CREATE TABLE cal_calendar_schema_version (version INTEGER);"
        "INSERT INTO cal_calendar_schema_version VALUES (" +
        std::to_string(version) +
        ");"
        "CREATE TABLE cal_events (cal_id TEXT, id TEXT, time_created INTEGER, last_modified "
        "INTEGER, title TEXT, priority INTEGER, privacy TEXT, ical_status TEXT, flags INTEGER, "
        "event_start INTEGER, event_end INTEGER, event_stamp INTEGER, event_start_tz TEXT, "
        "event_end_tz TEXT, recurrence_id INTEGER, recurrence_id_tz TEXT, alarm_last_ack "
        "INTEGER, offline_journal INTEGER);"
        "CREATE TABLE cal_properties (cal_id TEXT, item_id TEXT, recurrence_id INTEGER, "
        "recurrence_id_tz TEXT, key TEXT, value BLOB);"
        "CREATE TABLE cal_attendees (cal_id TEXT, item_id TEXT, recurrence_id INTEGER, "
        "recurrence_id_tz TEXT, icalString TEXT);"
        "CREATE TABLE cal_recurrence (cal_id TEXT, item_id TEXT, icalString TEXT);" +
        rows;
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "");
    sqlite3_free(error);
    // Closing the last connection folds the write-ahead log back into the main file, so the reader
    // finds the rows there.
    sqlite3_close(db);
}

}  // namespace cv::cal::test
