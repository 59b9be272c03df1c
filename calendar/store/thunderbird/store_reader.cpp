#include "calendar/store/thunderbird/store_reader.h"

#include <libical/ical.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "calendar/store/ics/bounds.h"
#include "calendar/store/ics/ics_events.h"
#include "calendar/store/thunderbird/private_copy.h"
#include "calendar/store/work_threads.h"

namespace cv::cal::thunderbird {

namespace {

namespace fs = std::filesystem;

// Item flags of the store.
constexpr int flagAllDay = 8;
constexpr int flagRecurring = 16;
constexpr int flagRecurrenceIdAllDay = 512;

// Floating and all-day times are stored as wall-clock times read as UTC: a window widened by
// the furthest any zone is from UTC catches them, and the recurrence code settles the rest.
constexpr Instant zoneSlack = 16 * 3600;
constexpr std::int64_t microseconds = 1000000;

struct DbClose {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, DbClose>;

struct StmtFinalize {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

using ics::Component;

struct ZoneFree {
    void operator()(icaltimezone* z) const { icaltimezone_free(z, 1); }
};
using OwnZone = std::unique_ptr<icaltimezone, ZoneFree>;

Stmt prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) return nullptr;
    return Stmt(s);
}

// A text value; a value longer than a calendar file's line is left out, as such a line is.
std::optional<std::string> textColumn(sqlite3_stmt* s, int column) {
    if (sqlite3_column_type(s, column) == SQLITE_NULL) return std::nullopt;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
    const auto bytes = static_cast<std::size_t>(sqlite3_column_bytes(s, column));
    if (bytes > ics::maxLineBytes) return std::nullopt;
    return std::string(text ? text : "", bytes);
}

// What one calendar's rows hold in memory: their text and a share for the row itself.
constexpr std::size_t rowBytes = 512;

// Counts what a calendar's rows hold; false once past the bound.
bool hold(std::size_t& held, std::size_t bytes) {
    held += rowBytes + bytes;
    return held <= storeBounds.rowBytesPerCalendar;
}

std::optional<std::int64_t> intColumn(sqlite3_stmt* s, int column) {
    if (sqlite3_column_type(s, column) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_int64(s, column);
}

// A time as the store keeps it: microseconds and the zone column.
struct StoredTime {
    std::optional<std::int64_t> at;
    std::optional<std::string> zone;
};

// A row of a side table: a cal_properties key and value, or (key empty) a stored iCalendar
// line of cal_attendees or cal_recurrence.
struct Extra {
    std::string key;
    std::string value;
};

// One row of cal_events: a master or an exception, with its side rows.
struct Row {
    std::string id;
    std::optional<std::string> title;
    std::optional<std::string> status;
    int flags = 0;
    StoredTime start, end, recurrenceId;
    std::vector<Extra> extras;
};

// The rows of one item: its master and its exceptions.
using Item = std::vector<Row>;

// Side rows belong to an item id and a recurrence id (none for the master).
using ItemKey = std::pair<std::string, std::optional<std::int64_t>>;

// Seconds from stored microseconds, rounding toward minus infinity.
Instant seconds(std::int64_t us) {
    const std::int64_t whole = us / microseconds;
    return us % microseconds < 0 ? whole - 1 : whole;
}

// The instants libical holds as a DATE-TIME in any zone: from the second day of year 1 to
// the end of 2999 (it keeps no time past 3000). A stored time outside is no time at all.
constexpr Instant earliestTime = -62135596800 + 86400;
constexpr Instant latestTime = 32503593600;

// SQLite virtual-machine steps between two looks at the clock.
constexpr int progressSteps = 1000;

using Clock = std::chrono::steady_clock;

// Ends any statement of a connection once the read's time is up.
int pastDeadline(void* deadline) {
    return Clock::now() >= *static_cast<const Clock::time_point*>(deadline) ? 1 : 0;
}

// The zones of a store's zone columns: UTC, system zones by name, or the store's own VTIMEZONE
// texts, which every calendar built from the store then carries. All are learnt on one thread
// first; building then only looks them up, from any thread.
class StoreZones {
  public:
    void learn(const std::optional<std::string>& zone) {
        if (!zone || *zone == "floating" || zone->empty()) return;
        const auto [it, added] = zones.try_emplace(*zone, nullptr);
        if (!added) return;
        if (*zone == "UTC" || *zone == "Z" || *zone == "Etc/UTC" || *zone == "GMT") {
            it->second = icaltimezone_get_utc_timezone();
        } else if (zone->starts_with("BEGIN:VTIMEZONE")) {
            Component c(icalparser_parse_string(zone->c_str()));
            if (c && icalcomponent_isa(c.get()) == ICAL_VTIMEZONE_COMPONENT) {
                vtimezones.emplace_back(icalcomponent_new_clone(c.get()));
                OwnZone own(icaltimezone_new());
                if (icaltimezone_set_component(own.get(), c.get())) {
                    c.release();  // the zone owns it now
                    it->second = own.get();
                    owned.push_back(std::move(own));
                }
            }
        } else {
            // The files' lookup, which also knows the Windows names of Outlook's invitations;
            // it loads the zone's rules here: a lazy load during a conversion on a building
            // thread would rewrite the zone while other threads read it.
            it->second = ics::systemZone(*zone, systemZones);
        }
    }

    // A calendar for some of the items, with the store's own zones.
    Component vcalendar() const {
        Component c(icalcomponent_new(ICAL_VCALENDAR_COMPONENT));
        icalcomponent_add_property(c.get(), icalproperty_new_version("2.0"));
        for (const Component& zone : vtimezones) {
            icalcomponent_add_component(c.get(), icalcomponent_new_clone(zone.get()));
        }
        return c;
    }

    // DTSTART, DTEND or RECURRENCE-ID from a stored time. Zoned times are real instants and
    // are written in their zone, so that rules step in local time across summer-time changes.
    // Floating and all-day times are wall-clock times stored as if UTC.
    icalproperty* timeProperty(icalproperty_kind kind, const StoredTime& stored,
                               bool isDate) const {
        if (!representable(stored)) return nullptr;
        const auto t = static_cast<time_t>(seconds(*stored.at));
        icaltimetype value;
        const char* tzid = nullptr;
        const auto it = stored.zone ? zones.find(*stored.zone) : zones.end();
        if (it == zones.end()) {
            value = icaltime_from_timet_with_zone(t, 0, nullptr);
            value.zone = nullptr;
        } else if (icaltimezone* z = it->second) {
            value = icaltime_from_timet_with_zone(t, 0, z);
            if (z != icaltimezone_get_utc_timezone()) {
                // Local time of the zone, which the TZID names (libical leaves it marked UTC).
                tzid = icaltimezone_get_tzid(z);
                value.zone = nullptr;
            }
        } else {
            // A zone we cannot resolve: the instant is still right.
            value = icaltime_from_timet_with_zone(t, 0, icaltimezone_get_utc_timezone());
        }
        if (icaltime_is_null_time(value) || !icaltime_is_valid_time(value)) return nullptr;
        if (isDate) {
            // A date is the calendar day of the stored time in its zone.
            value.is_date = 1;
            value.hour = value.minute = value.second = 0;
            value.zone = nullptr;
            tzid = nullptr;
        }
        icalproperty* p = icalproperty_new(kind);
        switch (kind) {
            case ICAL_DTSTART_PROPERTY:
                icalproperty_set_dtstart(p, value);
                break;
            case ICAL_DTEND_PROPERTY:
                icalproperty_set_dtend(p, value);
                break;
            default:
                icalproperty_set_recurrenceid(p, value);
                break;
        }
        if (tzid) icalproperty_add_parameter(p, icalparameter_new_tzid(tzid));
        return p;
    }

    static bool representable(const StoredTime& stored) {
        if (!stored.at) return false;
        const Instant t = seconds(*stored.at);
        return t >= earliestTime && t <= latestTime;
    }

  private:
    std::vector<Component> vtimezones;
    std::map<std::string, icaltimezone*> zones;  // nullptr: a zone we cannot resolve
    std::vector<OwnZone> owned;
    ics::ZoneDatabase systemZones;
};

// The item rows that can touch the window: recurring masters, all exceptions (an exception far
// away still replaces an instance inside), and single items near the window. offline_journal 4
// marks an item deleted while offline, which the cache keeps until the next sync.
constexpr const char* wantedItems =
    " FROM cal_events WHERE cal_id = ?1"
    " AND (offline_journal IS NULL OR offline_journal != 4)"
    " AND (flags & 16 != 0 OR recurrence_id IS NOT NULL"
    "      OR (event_start < ?3 AND coalesce(event_end, event_start) >= ?2))";

void bindWindow(sqlite3_stmt* s, const std::string& calId, Instant start, Instant end) {
    sqlite3_bind_text(s, 1, calId.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 2, (start - zoneSlack) * microseconds);
    sqlite3_bind_int64(s, 3, (end + zoneSlack) * microseconds);
}

// The side rows (item_id, recurrence_id, then key and value, or one line) of the wanted items.
bool readExtras(sqlite3* db, const std::string& sql, bool keyed, const std::string& calId,
                Instant start, Instant end, std::map<ItemKey, std::vector<Extra>>& extras,
                std::size_t& held) {
    const Stmt s = prepare(db, sql.c_str());
    if (!s) return false;
    bindWindow(s.get(), calId, start, end);
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
        auto id = textColumn(s.get(), 0);
        auto first = textColumn(s.get(), 2);
        if (!id || !first) continue;
        Extra extra;
        if (keyed) {
            auto value = textColumn(s.get(), 3);
            if (!value) continue;
            extra = {std::move(*first), std::move(*value)};
        } else {
            extra = {std::string(), std::move(*first)};
        }
        if (!hold(held, id->size() + extra.key.size() + extra.value.size())) return false;
        extras[ItemKey{std::move(*id), intColumn(s.get(), 1)}].push_back(std::move(extra));
    }
    return rc == SQLITE_DONE;
}

// A stored iCalendar line (attendee, organizer, rule or date list) as a property.
icalproperty* lineProperty(std::string line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.empty()) return nullptr;
    return icalproperty_new_from_string(line.c_str());
}

// A property row of cal_properties, for the fields an event record uses.
icalproperty* storedProperty(const std::string& key, const std::string& value) {
    if (key == "LOCATION") return icalproperty_new_location(value.c_str());
    if (key == "DESCRIPTION") return icalproperty_new_description(value.c_str());
    if (key == "URL") return icalproperty_new_url(value.c_str());
    if (key.starts_with("X-") || key == "CONFERENCE") {
        icalproperty* p = icalproperty_new_x(value.c_str());
        icalproperty_set_x_name(p, key.c_str());
        return p;
    }
    return nullptr;
}

// The VEVENT of one row.
icalcomponent* componentOf(const Row& r, const StoreZones& zones) {
    icalcomponent* event = icalcomponent_new(ICAL_VEVENT_COMPONENT);
    if (!r.id.empty()) icalcomponent_add_property(event, icalproperty_new_uid(r.id.c_str()));
    if (r.title) icalcomponent_add_property(event, icalproperty_new_summary(r.title->c_str()));
    if (r.status) {
        const icalproperty_status status = icalproperty_string_to_status(r.status->c_str());
        if (status != ICAL_STATUS_NONE) {
            icalcomponent_add_property(event, icalproperty_new_status(status));
        }
    }
    const bool allDay = r.flags & flagAllDay;
    const bool isException = r.recurrenceId.at.has_value();
    if (auto* p = zones.timeProperty(ICAL_DTSTART_PROPERTY, r.start, allDay)) {
        icalcomponent_add_property(event, p);
    }
    if (auto* p = zones.timeProperty(ICAL_DTEND_PROPERTY, r.end, allDay)) {
        icalcomponent_add_property(event, p);
    }
    if (isException) {
        if (auto* p = zones.timeProperty(ICAL_RECURRENCEID_PROPERTY, r.recurrenceId,
                                         r.flags & flagRecurrenceIdAllDay)) {
            icalcomponent_add_property(event, p);
        }
    }
    for (const Extra& extra : r.extras) {
        icalproperty* p =
            extra.key.empty() ? lineProperty(extra.value) : storedProperty(extra.key, extra.value);
        if (!p) continue;
        // A master's rules belong to it alone; an exception never recurs.
        const icalproperty_kind kind = icalproperty_isa(p);
        const bool rule = kind == ICAL_RRULE_PROPERTY || kind == ICAL_EXDATE_PROPERTY ||
                          kind == ICAL_RDATE_PROPERTY;
        if (rule && (isException || !(r.flags & flagRecurring))) {
            icalproperty_free(p);
            continue;
        }
        icalcomponent_add_property(event, p);
    }
    return event;
}

// Rows built into components at a time on one thread.
constexpr std::size_t expandBatch = 1024;

// Builds the items' components and hands them to the file store's recurrence code, on several
// threads when there are many: as for the file store, parsing the stored lines and expanding
// long series is most of the work. Each item goes whole into one part, and each part has its
// own slot and its share of the calendar's bounds, so the result does not depend on timing.
std::vector<Event> expand(const StoreZones& zones, const std::vector<Item>& items, Instant start,
                          Instant end) {
    const std::size_t parts = workThreads(items.size(), 128);
    std::vector<std::vector<Event>> found(parts);
    std::atomic<std::size_t> next{0};
    ics::ZoneDatabase database;
    auto work = [&] {
        for (std::size_t part = next++; part < parts; part = next++) {
            const Component calendar = zones.vcalendar();
            std::vector<Component> built;
            std::vector<ics::EventComponents> events;
            // One calendar costs at most what one calendar file may.
            ics::Limits left{(ics::maxInstancesPerFile + parts - 1) / parts,
                             (ics::maxRecurrenceStepsPerFile + parts - 1) / parts};
            // In batches, so that the components of a huge calendar are never all built at
            // once.
            auto flush = [&] {
                ics::expandEvents(calendar.get(), events, start, end, database, found[part], left);
                events.clear();
                built.clear();
            };
            for (std::size_t i = part; i < items.size(); i += parts) {
                ics::EventComponents event;
                for (const Row& row : items[i]) {
                    built.emplace_back(componentOf(row, zones));
                    icalcomponent* c = built.back().get();
                    if (row.recurrenceId.at) {
                        event.overrides.push_back(c);
                    } else if (!event.master) {
                        event.master = c;
                    } else {
                        events.push_back({c, {}});  // a second master of one id stands alone
                    }
                }
                events.push_back(std::move(event));
                if (built.size() >= expandBatch) flush();
            }
            flush();
        }
    };
    runOnThreads(parts, work);
    std::vector<Event> all;
    for (std::vector<Event>& f : found) std::move(f.begin(), f.end(), std::back_inserter(all));
    return all;
}

std::optional<std::vector<Event>> readCalendar(sqlite3* db, const std::string& calId, Instant start,
                                               Instant end) {
    std::map<ItemKey, std::vector<Extra>> extras;
    std::size_t held = 0;
    const std::string wanted =
        std::string(" WHERE cal_id = ?1 AND item_id IN (SELECT id") + wantedItems + ")";
    if (!readExtras(db, "SELECT item_id, recurrence_id, key, value FROM cal_properties" + wanted,
                    true, calId, start, end, extras, held) ||
        !readExtras(db, "SELECT item_id, recurrence_id, icalString FROM cal_attendees" + wanted,
                    false, calId, start, end, extras, held) ||
        !readExtras(db, "SELECT item_id, NULL, icalString FROM cal_recurrence" + wanted, false,
                    calId, start, end, extras, held)) {
        return std::nullopt;
    }

    const Stmt rows = prepare(db, (std::string("SELECT id, title, ical_status, flags, event_start, "
                                               "event_start_tz, event_end, event_end_tz, "
                                               "recurrence_id, recurrence_id_tz") +
                                   wantedItems)
                                      .c_str());
    if (!rows) return std::nullopt;
    bindWindow(rows.get(), calId, start, end);
    StoreZones zones;
    std::vector<Item> items;
    std::map<std::string, std::size_t> itemIndex;
    int rc;
    while ((rc = sqlite3_step(rows.get())) == SQLITE_ROW) {
        sqlite3_stmt* s = rows.get();
        Row r;
        r.id = textColumn(s, 0).value_or("");
        r.title = textColumn(s, 1);
        r.status = textColumn(s, 2);
        r.flags = static_cast<int>(sqlite3_column_int64(s, 3));
        r.start = {intColumn(s, 4), textColumn(s, 5)};
        r.end = {intColumn(s, 6), textColumn(s, 7)};
        r.recurrenceId = {intColumn(s, 8), textColumn(s, 9)};
        // A row whose start or recurrence id names a time that cannot be held (year 3001,
        // INT64_MAX) would start a series at the null time, long ago: it lists nothing.
        if ((r.start.at && !StoreZones::representable(r.start)) ||
            (r.recurrenceId.at && !StoreZones::representable(r.recurrenceId))) {
            continue;
        }
        if (!hold(held, r.id.size() + r.title.value_or("").size() + r.status.value_or("").size() +
                            r.start.zone.value_or("").size() + r.end.zone.value_or("").size() +
                            r.recurrenceId.zone.value_or("").size())) {
            return std::nullopt;
        }
        for (const StoredTime* t : {&r.start, &r.end, &r.recurrenceId}) zones.learn(t->zone);
        if (auto node = extras.extract(ItemKey{r.id, r.recurrenceId.at})) {
            r.extras = std::move(node.mapped());
        }
        std::size_t index = items.size();
        if (!r.id.empty()) index = itemIndex.try_emplace(r.id, items.size()).first->second;
        if (index == items.size()) items.emplace_back();
        items[index].push_back(std::move(r));
    }
    if (rc != SQLITE_DONE) return std::nullopt;
    return expand(zones, items, start, end);
}

enum class Outcome { read, torn, refused };

// Read-write, since it is our own copy: SQLite replays the -wal into it. Whatever the store's
// schema says runs within the read's bounds: its time, SQLite's heap, the longest value, no
// function a schema may not call, temporary tables in the bounded heap rather than on disk.
Db openCopy(const fs::path& path, const Clock::time_point& deadline) {
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(
        path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_PRIVATECACHE,
        nullptr);
    Db db(raw);
    if (opened != SQLITE_OK) return nullptr;
    // The check's connection and ours meet on the copy's locks only briefly.
    sqlite3_busy_timeout(db.get(), 5000);
    // The copy is thrown away: writing the log back into it on close would be wasted.
    sqlite3_db_config(db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_db_config(db.get(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(db.get(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_limit(db.get(), SQLITE_LIMIT_LENGTH, static_cast<int>(storeBounds.valueBytes));
    sqlite3_progress_handler(db.get(), progressSteps, pastDeadline,
                             const_cast<Clock::time_point*>(&deadline));
    if (sqlite3_exec(db.get(), "PRAGMA temp_store = MEMORY", nullptr, nullptr, nullptr) !=
        SQLITE_OK) {
        return nullptr;
    }
    return db;
}

bool quickCheck(const fs::path& path, const Clock::time_point& deadline) {
    const Db db = openCopy(path, deadline);
    if (!db) return false;
    const Stmt check = prepare(db.get(), "PRAGMA quick_check");
    return check && sqlite3_step(check.get()) == SQLITE_ROW &&
           textColumn(check.get(), 0) == std::optional<std::string>("ok");
}

// Tables, where the store has them: a view or a virtual table in their place would run
// whatever it is made of (an endless recursive view) each time we read it.
bool tablesAsExpected(sqlite3* db) {
    const Stmt s = prepare(db,
                           "SELECT count(*) FROM sqlite_master WHERE type = 'table'"
                           " AND sql NOT LIKE 'CREATE VIRTUAL%' AND lower(name) IN"
                           " ('cal_calendar_schema_version', 'cal_events', 'cal_properties',"
                           "  'cal_attendees', 'cal_recurrence')");
    return s && sqlite3_step(s.get()) == SQLITE_ROW && sqlite3_column_int64(s.get(), 0) == 5;
}

bool knownSchema(sqlite3* db) {
    if (!tablesAsExpected(db)) return false;
    const Stmt version = prepare(db, "SELECT version FROM cal_calendar_schema_version");
    if (!version || sqlite3_step(version.get()) != SQLITE_ROW) return false;
    const auto v = sqlite3_column_int64(version.get(), 0);
    return std::find(std::begin(knownSchemaVersions), std::end(knownSchemaVersions), v) !=
           std::end(knownSchemaVersions);
}

Outcome readOpen(sqlite3* db, const std::vector<std::string>& calendarIds, Instant start,
                 Instant end, std::vector<Event>& out) {
    std::vector<Event> found;
    for (const std::string& id : calendarIds) {
        auto events = readCalendar(db, id, start, end);
        if (!events) return Outcome::refused;
        std::move(events->begin(), events->end(), std::back_inserter(found));
    }
    out = std::move(found);
    return Outcome::read;
}

Outcome readCopy(const fs::path& database, const std::vector<std::string>& calendarIds,
                 Instant start, Instant end, const Clock::time_point& deadline,
                 std::vector<Event>& out) {
    const std::optional<PrivateCopy> copy = PrivateCopy::of(database, storeBounds.fileBytes);
    if (!copy) return Outcome::torn;
    const Db db = openCopy(copy->database(), deadline);
    if (!db) return Outcome::torn;
    // The first read replays the log, before a second connection comes.
    if (!knownSchema(db.get()))
        return quickCheck(copy->database(), deadline) ? Outcome::refused : Outcome::torn;
    // The check reads every page, which takes as long as the rest: it runs beside the reading,
    // on a connection of its own, and what was read counts only when the check passes.
    bool sound = false;
    Outcome outcome;
    std::vector<Event> found;
    {
        std::optional<std::jthread> checker;
        try {
            checker.emplace([&] { sound = quickCheck(copy->database(), deadline); });
        } catch (const std::system_error&) {
            sound = quickCheck(copy->database(), deadline);
        }
        outcome = readOpen(db.get(), calendarIds, start, end, found);
    }
    if (!sound) return Outcome::torn;
    if (outcome == Outcome::read) out = std::move(found);
    return outcome;
}

}  // namespace

std::optional<std::vector<Event>> readStore(const fs::path& database,
                                            const std::vector<std::string>& calendarIds,
                                            Instant start, Instant end) {
    std::vector<Event> events;
    if (end <= start) return events;
    // Only this reader uses SQLite in the process; the limit holds for all its connections.
    static std::once_flag limited;
    std::call_once(limited, [] { sqlite3_hard_heap_limit64(storeBounds.heapBytes); });
    const Clock::time_point deadline = Clock::now() + storeBounds.time;
    // A copy taken while Thunderbird writes can be torn; a second one usually is not.
    for (int attempt = 0; attempt < 2 && Clock::now() < deadline; ++attempt) {
        switch (readCopy(database, calendarIds, start, end, deadline, events)) {
            case Outcome::read:
                return events;
            case Outcome::refused:
                return std::nullopt;
            case Outcome::torn:
                break;
        }
    }
    return std::nullopt;
}

std::optional<std::vector<Event>> readOpenStore(sqlite3* db,
                                                const std::vector<std::string>& calendarIds,
                                                Instant start, Instant end) {
    std::vector<Event> events;
    if (end <= start) return events;
    if (readOpen(db, calendarIds, start, end, events) != Outcome::read) return std::nullopt;
    return events;
}

}  // namespace cv::cal::thunderbird
