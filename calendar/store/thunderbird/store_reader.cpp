#include "calendar/store/thunderbird/store_reader.h"

#include <libical/ical.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <utility>

#include "calendar/store/ics/ics_events.h"
#include "calendar/store/thunderbird/private_copy.h"

namespace cv::cal::thunderbird {

namespace {

namespace fs = std::filesystem;

// Item flags of the store.
constexpr int flagAllDay = 8;
constexpr int flagRecurring = 16;
constexpr int flagRecurrenceIdAllDay = 512;
// offline_journal of an item deleted while offline: the cache keeps it until the next sync.
constexpr int journalDeleted = 4;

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

struct ComponentFree {
    void operator()(icalcomponent* c) const { icalcomponent_free(c); }
};
using Component = std::unique_ptr<icalcomponent, ComponentFree>;

struct ZoneFree {
    void operator()(icaltimezone* z) const { icaltimezone_free(z, 1); }
};
using OwnZone = std::unique_ptr<icaltimezone, ZoneFree>;

Stmt prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) return nullptr;
    return Stmt(s);
}

std::optional<std::string> textColumn(sqlite3_stmt* s, int column) {
    if (sqlite3_column_type(s, column) == SQLITE_NULL) return std::nullopt;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
    return std::string(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(s, column)));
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

// The rows of an item's own tables, keyed by item id and recurrence id (none for the master).
using ItemKey = std::pair<std::string, std::optional<std::int64_t>>;

struct Row {
    std::string id;
    std::optional<std::string> title;
    std::optional<std::string> status;
    int flags = 0;
    StoredTime start, end, recurrenceId;
};

// Seconds from stored microseconds, rounding toward minus infinity.
Instant seconds(std::int64_t us) {
    return us >= 0 ? us / microseconds : -((-us + microseconds - 1) / microseconds);
}

// Builds the iCalendar form of the stored rows, which the file store's code then expands.
class Builder {
  public:
    Builder() : calendar(icalcomponent_new(ICAL_VCALENDAR_COMPONENT)) {
        icalcomponent_add_property(calendar.get(), icalproperty_new_version("2.0"));
    }

    icalcomponent* vcalendar() const { return calendar.get(); }

    // DTSTART, DTEND or RECURRENCE-ID from a stored time. Zoned times are real instants and
    // are written in their zone, so rules step in local time across summer-time changes.
    icalproperty* timeProperty(icalproperty_kind kind, const StoredTime& stored, bool isDate) {
        if (!stored.at) return nullptr;
        const std::string zone = stored.zone.value_or("floating");
        const auto t = static_cast<time_t>(seconds(*stored.at));
        icaltimetype value;
        const char* tzid = nullptr;
        if (zone == "floating" || zone.empty()) {
            value = icaltime_from_timet_with_zone(t, 0, nullptr);
            value.zone = nullptr;
        } else if (icaltimezone* z = find(zone)) {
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

  private:
    // The zone of a stored zone column: UTC, a system zone by name, or the store's own
    // VTIMEZONE text, which the calendar then carries for the expansion.
    icaltimezone* find(const std::string& zone) {
        const auto [it, added] = zones.try_emplace(zone, nullptr);
        if (!added) return it->second;
        if (zone == "UTC" || zone == "Z" || zone == "Etc/UTC" || zone == "GMT") {
            it->second = icaltimezone_get_utc_timezone();
        } else if (zone.starts_with("BEGIN:VTIMEZONE")) {
            Component c(icalparser_parse_string(zone.c_str()));
            if (c && icalcomponent_isa(c.get()) == ICAL_VTIMEZONE_COMPONENT) {
                icalcomponent_add_component(calendar.get(), icalcomponent_new_clone(c.get()));
                OwnZone own(icaltimezone_new());
                if (icaltimezone_set_component(own.get(), c.get())) {
                    c.release();  // the zone owns it now
                    it->second = own.get();
                    owned.push_back(std::move(own));
                }
            }
        } else {
            it->second = icaltimezone_get_builtin_timezone(zone.c_str());
        }
        return it->second;
    }

    Component calendar;
    std::map<std::string, icaltimezone*> zones;
    std::vector<OwnZone> owned;
};

// The item rows that can touch the window: recurring masters, all exceptions (an exception far
// away still replaces an instance inside), and single items near the window.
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

// Extra lines of the items: rows of (item_id, recurrence_id, text...) of a side table.
template <typename Each>
bool eachSideRow(sqlite3* db, const std::string& sql, const std::string& calId, Instant start,
                 Instant end, Each each) {
    const Stmt s = prepare(db, sql.c_str());
    if (!s) return false;
    bindWindow(s.get(), calId, start, end);
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
        auto id = textColumn(s.get(), 0);
        if (!id) continue;
        each(ItemKey{std::move(*id), intColumn(s.get(), 1)}, s.get());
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

std::optional<std::vector<Event>> readCalendar(sqlite3* db, const std::string& calId, Instant start,
                                               Instant end) {
    std::map<ItemKey, std::vector<icalproperty*>> extras;
    std::vector<Component> held;  // properties not yet given to a component are freed here
    auto keep = [&](const ItemKey& key, icalproperty* p) {
        if (!p) return;
        Component box(icalcomponent_new(ICAL_X_COMPONENT));
        icalcomponent_add_property(box.get(), p);
        held.push_back(std::move(box));
        extras[key].push_back(p);
    };
    const std::string wantedIds = std::string("SELECT id") + wantedItems;
    const bool sideRowsRead =
        eachSideRow(db,
                    "SELECT item_id, recurrence_id, key, value FROM cal_properties"
                    " WHERE cal_id = ?1 AND item_id IN (" +
                        wantedIds + ")",
                    calId, start, end,
                    [&](const ItemKey& key, sqlite3_stmt* s) {
                        const auto name = textColumn(s, 2);
                        const auto value = textColumn(s, 3);
                        if (name && value) keep(key, storedProperty(*name, *value));
                    }) &&
        eachSideRow(db,
                    "SELECT item_id, recurrence_id, icalString FROM cal_attendees"
                    " WHERE cal_id = ?1 AND item_id IN (" +
                        wantedIds + ")",
                    calId, start, end,
                    [&](const ItemKey& key, sqlite3_stmt* s) {
                        if (auto line = textColumn(s, 2)) keep(key, lineProperty(*line));
                    }) &&
        eachSideRow(db,
                    "SELECT item_id, NULL, icalString FROM cal_recurrence"
                    " WHERE cal_id = ?1 AND item_id IN (" +
                        wantedIds + ")",
                    calId, start, end, [&](const ItemKey& key, sqlite3_stmt* s) {
                        if (auto line = textColumn(s, 2)) keep(key, lineProperty(*line));
                    });
    if (!sideRowsRead) return std::nullopt;

    const Stmt rows = prepare(db, (std::string("SELECT id, title, ical_status, flags, event_start, "
                                               "event_start_tz, event_end, event_end_tz, "
                                               "recurrence_id, recurrence_id_tz") +
                                   wantedItems)
                                      .c_str());
    if (!rows) return std::nullopt;
    bindWindow(rows.get(), calId, start, end);
    Builder builder;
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

        icalcomponent* event = icalcomponent_new(ICAL_VEVENT_COMPONENT);
        icalcomponent_add_component(builder.vcalendar(), event);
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
        if (auto* p = builder.timeProperty(ICAL_DTSTART_PROPERTY, r.start, allDay)) {
            icalcomponent_add_property(event, p);
        }
        if (auto* p = builder.timeProperty(ICAL_DTEND_PROPERTY, r.end, allDay)) {
            icalcomponent_add_property(event, p);
        }
        if (isException) {
            icalcomponent_add_property(
                event, builder.timeProperty(ICAL_RECURRENCEID_PROPERTY, r.recurrenceId,
                                            r.flags & flagRecurrenceIdAllDay));
        }
        const ItemKey key{r.id, r.recurrenceId.at};
        if (auto it = extras.find(key); it != extras.end()) {
            for (icalproperty* p : it->second) {
                // A master's rules belong to it alone; an exception never recurs.
                const icalproperty_kind kind = icalproperty_isa(p);
                const bool rule = kind == ICAL_RRULE_PROPERTY || kind == ICAL_EXDATE_PROPERTY ||
                                  kind == ICAL_RDATE_PROPERTY;
                if (rule && (isException || !(r.flags & flagRecurring))) continue;
                icalcomponent_remove_property(icalproperty_get_parent(p), p);
                icalcomponent_add_property(event, p);
            }
        }
    }
    if (rc != SQLITE_DONE) return std::nullopt;

    char* text = icalcomponent_as_ical_string_r(builder.vcalendar());
    if (!text) return std::nullopt;
    const std::string ics(text);
    free(text);
    ics::ZoneDatabase zones;
    return ics::eventsOf(ics::Calendar(ics), start, end, zones);
}

enum class Outcome { read, torn, refused };

Outcome readCopy(const fs::path& database, const std::vector<std::string>& calendarIds,
                 Instant start, Instant end, std::vector<Event>& out) {
    const std::optional<PrivateCopy> copy = PrivateCopy::of(database);
    if (!copy) return Outcome::torn;
    sqlite3* raw = nullptr;
    // Read-write on our own copy: SQLite replays the -wal into it.
    const int opened = sqlite3_open_v2(
        copy->database().c_str(), &raw,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_PRIVATECACHE, nullptr);
    const Db db(raw);
    if (opened != SQLITE_OK) return Outcome::torn;
    sqlite3_extended_result_codes(db.get(), 1);

    {
        const Stmt check = prepare(db.get(), "PRAGMA quick_check");
        if (!check || sqlite3_step(check.get()) != SQLITE_ROW ||
            textColumn(check.get(), 0) != std::optional<std::string>("ok")) {
            return Outcome::torn;
        }
    }
    {
        const Stmt version = prepare(db.get(), "SELECT version FROM cal_calendar_schema_version");
        if (!version || sqlite3_step(version.get()) != SQLITE_ROW) return Outcome::refused;
        const auto v = sqlite3_column_int64(version.get(), 0);
        if (std::find(std::begin(knownSchemaVersions), std::end(knownSchemaVersions), v) ==
            std::end(knownSchemaVersions)) {
            return Outcome::refused;
        }
    }
    std::vector<Event> found;
    for (const std::string& id : calendarIds) {
        auto events = readCalendar(db.get(), id, start, end);
        if (!events) return Outcome::refused;
        std::move(events->begin(), events->end(), std::back_inserter(found));
    }
    out = std::move(found);
    return Outcome::read;
}

}  // namespace

std::optional<std::vector<Event>> readStore(const fs::path& database,
                                            const std::vector<std::string>& calendarIds,
                                            Instant start, Instant end) {
    std::vector<Event> events;
    if (end <= start) return events;
    // A copy taken while Thunderbird writes can be torn; a second one usually is not.
    for (int attempt = 0; attempt < 2; ++attempt) {
        switch (readCopy(database, calendarIds, start, end, events)) {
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

}  // namespace cv::cal::thunderbird
