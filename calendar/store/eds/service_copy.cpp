#include "calendar/store/eds/service_copy.h"

#include <sqlite3.h>

#include <memory>

#include "calendar/store/ics/bounds.h"
#include "calendar/store/thunderbird/private_copy.h"

namespace cv::cal::eds {

namespace {

struct DbClose {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, DbClose>;

struct StmtFinalize {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

// The service marks an object deleted while offline and keeps it until the next sync.
constexpr int locallyDeleted = 3;

// Appends the text column of every row of one query, each ending its last line; rows past
// what one calendar file may hold are left out whole.
bool appendRows(sqlite3* db, const char* sql, std::string& out) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) return false;
    const Stmt s(raw);
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0));
        const auto size = static_cast<std::size_t>(sqlite3_column_bytes(s.get(), 0));
        if (!text || size == 0) continue;
        if (out.size() + size > ics::maxFileBytes) break;
        out.append(text, size);
        if (out.back() != '\n') out += "\r\n";
    }
    return rc == SQLITE_DONE || rc == SQLITE_ROW;
}

// Whether the service finished a sync into the copy: it writes the server's sync tag at the
// end of each. A copy made at the start of a first sync holds only part of the calendar.
bool synced(sqlite3* db) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT value FROM ECacheKeys WHERE key = 'user::ecmb::sync-tag'",
                           -1, &raw, nullptr) != SQLITE_OK) {
        return false;
    }
    const Stmt s(raw);
    return sqlite3_step(s.get()) == SQLITE_ROW && sqlite3_column_bytes(s.get(), 0) > 0;
}

}  // namespace

std::optional<std::string> copyOfCalendar(const std::filesystem::path& database) {
    // A copy taken while the service writes can be torn; a second one usually is not.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto copy = thunderbird::PrivateCopy::of(database, ics::maxFileBytes);
        if (!copy) continue;
        sqlite3* raw = nullptr;
        // Read-write, since it is our own copy: SQLite replays the -wal into it.
        const int opened = sqlite3_open_v2(
            copy->database().c_str(), &raw,
            SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_PRIVATECACHE, nullptr);
        const Db db(raw);
        if (opened != SQLITE_OK) return std::nullopt;
        // The copy is thrown away: writing the log back into it on close would be wasted.
        sqlite3_db_config(db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        if (!synced(db.get())) return std::nullopt;
        std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n";
        const std::string objects =
            "SELECT ECacheOBJ FROM ECacheObjects WHERE ECacheState IS NULL"
            " OR ECacheState != " +
            std::to_string(locallyDeleted);
        if (!appendRows(db.get(), "SELECT zone FROM timezones", text) ||
            !appendRows(db.get(), objects.c_str(), text)) {
            return std::nullopt;
        }
        return text + "END:VCALENDAR\r\n";
    }
    return std::nullopt;
}

}  // namespace cv::cal::eds
