// Thunderbird's store rows made into events, from any values: the bytes give the rows of an
// in-memory store (times near the window and at the ends of the range, zones of every kind,
// stored iCalendar lines, titles of any bytes). No crash, no leak, bounded cost, and every
// event listed touches the window with an end not before its start.

#include <fuzzer/FuzzedDataProvider.h>
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "calendar/store/ics/bounds.h"
#include "calendar/store/ics/ics_events.h"
#include "calendar/store/thunderbird/store_reader.h"

namespace {

// Closes the connection when its owner goes out of scope. sqlite3_close refuses while statements
// are still open, so the owner must be declared before every Stmt and thus be destroyed after
// them.
struct DbClose {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct StmtFinalize {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

// March 2024.
constexpr cv::cal::Instant windowStart = 1709251200;
// Exactly 31 days after windowStart. The window is half-open: the checks at the end treat this
// instant as outside it.
constexpr cv::cal::Instant windowEnd = 1711929600;

// There are no keys or constraints, so duplicate ids and properties, attendees or rules without an
// event can all be stored. The column order matters for the three inserts that name no columns.
constexpr const char* schema =
    "CREATE TABLE cal_events (cal_id TEXT, id TEXT, title TEXT, ical_status TEXT, flags INTEGER,"
    " event_start INTEGER, event_end INTEGER, event_start_tz TEXT, event_end_tz TEXT,"
    " recurrence_id INTEGER, recurrence_id_tz TEXT, offline_journal INTEGER);"
    "CREATE TABLE cal_properties (cal_id TEXT, item_id TEXT, recurrence_id INTEGER, key TEXT,"
    " value BLOB);"
    "CREATE TABLE cal_attendees (cal_id TEXT, item_id TEXT, recurrence_id INTEGER,"
    " icalString TEXT);"
    "CREATE TABLE cal_recurrence (cal_id TEXT, item_id TEXT, icalString TEXT);";

// Besides zone names, the list has a complete VTIMEZONE definition with a fixed offset of three
// hours, so the zone columns also carry iCalendar text.
const char* const zoneTexts[] = {
    "UTC",
    "floating",
    "Europe/Helsinki",
    "America/New_York",
    "Nowhere/Unknown",
    "",
    ("BEGIN:VTIMEZONE\r\nTZID:Custom\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
     "TZOFFSETFROM:+0300\r\nTZOFFSETTO:+0300\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"),
};

// Each start gets a random tail before it is stored, so "COUNT=" may become a number, nonsense or
// stay bare. Attendee and organizer lines land among the recurrence rows too.
const char* const lineStarts[] = {
    "RRULE:FREQ=DAILY",
    "RRULE:FREQ=WEEKLY;BYDAY=MO,WE",
    "RRULE:FREQ=SECONDLY",
    "RRULE:FREQ=MONTHLY;COUNT=",
    "EXDATE:",
    "RDATE:",
    "ATTENDEE;CN=A:mailto:",
    "ORGANIZER:mailto:",
    "",
};

const char* const keys[] = {"LOCATION",   "DESCRIPTION", "URL",    "X-GOOGLE-CONFERENCE",
                            "CONFERENCE", "X-",          "SUMMARY"};

// The result may be shorter than the limit, since FuzzedDataProvider lets the input itself end a
// string early.
std::string text(FuzzedDataProvider& in, std::size_t most) {
    return in.ConsumeRandomLengthString(most);
}

// A stored time: near the window, anywhere, or at an end of the range.
std::int64_t storedTime(FuzzedDataProvider& in) {
    // Stored times are in microseconds while the window is in seconds, hence the factor of
    // 1000000. One hour into the window is 1709254800 seconds, stored as 1709254800000000.
    switch (in.ConsumeIntegralInRange(0, 4)) {
        case 0:
            return (windowStart +
                    in.ConsumeIntegralInRange<std::int64_t>(-86400 * 40, 86400 * 40)) *
                   1000000;
        case 1:
            // Offsets go inward from either end of the range, down from the maximum and up from
            // the minimum, so the sum can't overflow here.
            return std::numeric_limits<std::int64_t>::max() - in.ConsumeIntegralInRange(0, 3);
        case 2:
            return std::numeric_limits<std::int64_t>::min() + in.ConsumeIntegralInRange(0, 3);
        case 3:
            // Around year 3000.
            return (32503680000 +
                    in.ConsumeIntegralInRange<std::int64_t>(-86400 * 400, 86400 * 400)) *
                   1000000;
        default:
            return in.ConsumeIntegral<std::int64_t>();
    }
}

// SQLITE_TRANSIENT makes SQLite copy the bytes at once, which lets callers pass temporaries. The
// explicit length keeps text with NUL bytes whole.
void bindText(sqlite3_stmt* s, int column, const std::string& value) {
    sqlite3_bind_text(s, column, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
}

// One input bit decides between a time and NULL, so events may lack a start, an end or a
// recurrence id.
void bindTime(FuzzedDataProvider& in, sqlite3_stmt* s, int column) {
    if (in.ConsumeBool()) {
        sqlite3_bind_int64(s, column, storedTime(in));
    } else {
        sqlite3_bind_null(s, column);
    }
}

void bindZone(FuzzedDataProvider& in, sqlite3_stmt* s, int column) {
    // The range includes its upper bound, one past the last index; that extra value selects random
    // text in place of a listed zone.
    const std::size_t pick = in.ConsumeIntegralInRange<std::size_t>(0, std::size(zoneTexts));
    if (pick == std::size(zoneTexts)) {
        bindText(s, column, text(in, 64));
    } else {
        bindText(s, column, zoneTexts[pick]);
    }
}

// Resetting a statement keeps its bindings, so they are cleared separately. Without that, an event
// row that leaves its last column unbound would take over the value of the row before.
void step(sqlite3_stmt* s) {
    sqlite3_step(s);
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("TZ", "Europe/Helsinki", 1);
    tzset();
    cv::cal::ics::prepareLibrary();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    sqlite3* raw = nullptr;
    if (sqlite3_open(":memory:", &raw) != SQLITE_OK) std::abort();
    const std::unique_ptr<sqlite3, DbClose> db(raw);
    if (sqlite3_exec(db.get(), schema, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    // The SQL texts are constants, so a failure here means that a statement and the schema
    // disagree, whatever the input is.
    auto prepare = [&](const char* sql) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db.get(), sql, -1, &s, nullptr) != SQLITE_OK) std::abort();
        return Stmt(s);
    };
    // Every insert uses the calendar id 'c', the same one the reader is asked for below.
    const Stmt event = prepare(
        "INSERT INTO cal_events (cal_id, id, title, ical_status, flags, event_start, event_end,"
        " event_start_tz, event_end_tz, recurrence_id, recurrence_id_tz, offline_journal)"
        " VALUES ('c', ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
    const Stmt property = prepare("INSERT INTO cal_properties VALUES ('c', ?1, ?2, ?3, ?4)");
    const Stmt attendee = prepare("INSERT INTO cal_attendees VALUES ('c', ?1, ?2, ?3)");
    const Stmt rule = prepare("INSERT INTO cal_recurrence VALUES ('c', ?1, ?2)");
    const char* const statuses[] = {"CONFIRMED", "CANCELLED", "TENTATIVE", "x"};
    // The cap of 24 rows bounds the work for one input. The loop also stops when the bytes run
    // out, as the provider would then give only default values.
    for (int rows = 0; rows < 24 && in.remaining_bytes() > 0; ++rows) {
        // With just six possible ids, rows of different tables often meet on the same item, and
        // several event rows can share an id.
        const std::string id = "i" + std::to_string(in.ConsumeIntegralInRange(0, 5));
        switch (in.ConsumeIntegralInRange(0, 3)) {
            case 0: {
                sqlite3_stmt* s = event.get();
                bindText(s, 1, id);
                bindText(s, 2, text(in, 32));
                bindText(s, 3, statuses[in.ConsumeIntegralInRange(0, 3)]);
                sqlite3_bind_int64(s, 4, in.ConsumeIntegral<std::int32_t>());
                bindTime(in, s, 5);
                bindTime(in, s, 6);
                bindZone(in, s, 7);
                bindZone(in, s, 8);
                bindTime(in, s, 9);
                bindZone(in, s, 10);
                // When the bit is false nothing is bound, and the column is stored as NULL.
                if (in.ConsumeBool()) sqlite3_bind_int(s, 11, in.ConsumeIntegralInRange(0, 4));
                step(s);
                break;
            }
            case 1: {
                sqlite3_stmt* s = property.get();
                bindText(s, 1, id);
                bindTime(in, s, 2);
                bindText(s, 3,
                         keys[in.ConsumeIntegralInRange<std::size_t>(0, std::size(keys) - 1)]);
                bindText(s, 4, text(in, 64));
                step(s);
                break;
            }
            case 2: {
                sqlite3_stmt* s = attendee.get();
                bindText(s, 1, id);
                bindTime(in, s, 2);
                bindText(s, 3, "ATTENDEE;CN=" + text(in, 16) + ":mailto:" + text(in, 16));
                step(s);
                break;
            }
            default: {
                sqlite3_stmt* s = rule.get();
                bindText(s, 1, id);
                bindText(s, 2,
                         lineStarts[in.ConsumeIntegralInRange<std::size_t>(
                             0, std::size(lineStarts) - 1)] +
                             text(in, 48));
                step(s);
                break;
            }
        }
    }
    const auto events =
        cv::cal::thunderbird::readOpenStore(db.get(), {"c"}, windowStart, windowEnd);
    // A read that gives no result is accepted and ends the run for this input; only a returned
    // list is checked.
    if (!events) return 0;
    if (events->size() > cv::cal::ics::maxInstancesPerFile) std::abort();
    for (const cv::cal::Event& e : *events) {
        if (!e.startDate || !e.endDate || *e.endDate < *e.startDate) std::abort();
        // An event without length touches when its instant lies in the window, the start included.
        // One with length must overlap it: ending exactly at windowStart doesn't count, though an
        // empty event at that instant does.
        const bool touches = *e.startDate == *e.endDate
                                 ? *e.startDate >= windowStart && *e.startDate < windowEnd
                                 : *e.startDate<windowEnd&& * e.endDate> windowStart;
        if (!touches) std::abort();
    }
    return 0;
}
