#include "calendar/store/ics/ics_events.h"

#include <libical/ical.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <set>
#include <string_view>
#include <utility>

#include "calendar/store/ics/bounds.h"

namespace cv::cal::ics {

struct ZoneDatabase::Impl {
    std::mutex lock;
};

namespace {

struct IteratorFree {
    void operator()(icalrecur_iterator* i) const { icalrecur_iterator_free(i); }
};
using RecurIterator = std::unique_ptr<icalrecur_iterator, IteratorFree>;

// Zone names that Outlook and Exchange write without a VTIMEZONE, to their IANA zones.
constexpr std::pair<std::string_view, std::string_view> windowsZones[] = {
    {"W. Europe Standard Time", "Europe/Berlin"},
    {"Central Europe Standard Time", "Europe/Budapest"},
    {"Central European Standard Time", "Europe/Warsaw"},
    {"Romance Standard Time", "Europe/Paris"},
    {"GMT Standard Time", "Europe/London"},
    {"Greenwich Standard Time", "Atlantic/Reykjavik"},
    {"FLE Standard Time", "Europe/Helsinki"},
    {"E. Europe Standard Time", "Europe/Chisinau"},
    {"GTB Standard Time", "Europe/Bucharest"},
    {"Russian Standard Time", "Europe/Moscow"},
    {"Turkey Standard Time", "Europe/Istanbul"},
    {"Israel Standard Time", "Asia/Jerusalem"},
    {"South Africa Standard Time", "Africa/Johannesburg"},
    {"Arabian Standard Time", "Asia/Dubai"},
    {"India Standard Time", "Asia/Kolkata"},
    {"China Standard Time", "Asia/Shanghai"},
    {"Singapore Standard Time", "Asia/Singapore"},
    {"Tokyo Standard Time", "Asia/Tokyo"},
    {"Korea Standard Time", "Asia/Seoul"},
    {"AUS Eastern Standard Time", "Australia/Sydney"},
    {"New Zealand Standard Time", "Pacific/Auckland"},
    {"Eastern Standard Time", "America/New_York"},
    {"Central Standard Time", "America/Chicago"},
    {"Mountain Standard Time", "America/Denver"},
    {"US Mountain Standard Time", "America/Phoenix"},
    {"Pacific Standard Time", "America/Los_Angeles"},
    {"Alaskan Standard Time", "America/Anchorage"},
    {"Hawaiian Standard Time", "Pacific/Honolulu"},
    {"Atlantic Standard Time", "America/Halifax"},
    {"SA Pacific Standard Time", "America/Bogota"},
    {"E. South America Standard Time", "America/Sao_Paulo"},
};

// Properties in which producers put an event's conference link, by preference.
constexpr std::string_view conferenceProperties[] = {
    "X-GOOGLE-CONFERENCE",
    "X-MICROSOFT-SKYPETEAMSMEETINGURL",
    "X-MICROSOFT-ONLINEMEETINGCONFLINK",
    "X-MICROSOFT-ONLINEMEETINGEXTERNALLINK",
    "CONFERENCE",
};

bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

icaltimezone* utcZone() {
    return icaltimezone_get_utc_timezone();
}

icaltimezone* builtinZone(const std::string& name) {
    if (name == "UTC" || name == "GMT" || name == "Etc/UTC" || name == "Etc/GMT" || name == "Z") {
        return utcZone();
    }
    if (name.empty()) return nullptr;
    icaltimezone* zone = icaltimezone_get_builtin_timezone(name.c_str());
    // Load the zone's rules now, under the table lock: a lazy load during a conversion
    // would rewrite the zone's name while other threads search the table.
    if (zone) icaltimezone_get_component(zone);
    return zone;
}

}  // namespace

icaltimezone* systemZone(const std::string& tzid, ZoneDatabase& database) {
    // libical's table of system zones fills itself without a lock; conversions lock inside
    // libical.
    const std::lock_guard guard(database.impl->lock);
    if (icaltimezone* z = builtinZone(tzid)) return z;
    for (const auto& [windows, iana] : windowsZones) {
        if (equalsNoCase(windows, tzid)) return builtinZone(std::string(iana));
    }
    // Prefixed names such as /mozilla.org/20050126_1/Europe/Berlin: try each tail.
    for (auto slash = tzid.find('/'); slash != std::string::npos;
         slash = tzid.find('/', slash + 1)) {
        if (icaltimezone* z = builtinZone(tzid.substr(slash + 1))) return z;
    }
    return nullptr;
}

namespace {

// Resolves TZIDs of one calendar: its own VTIMEZONEs first, then the system zone database
// (also through the Windows names). nullptr means floating: the machine's local time.
class Zones {
  public:
    Zones(icalcomponent* calendar, ZoneDatabase& database)
        : calendar(calendar), database(database), widest(widestOffset(calendar)) {
        // Calendars that Google and others export mean their floating times in the zone of
        // X-WR-TIMEZONE.
        for (icalproperty* p =
                 calendar ? icalcomponent_get_first_property(calendar, ICAL_X_PROPERTY) : nullptr;
             p; p = icalcomponent_get_next_property(calendar, ICAL_X_PROPERTY)) {
            const char* name = icalproperty_get_x_name(p);
            const char* value = icalproperty_get_x(p);
            if (name && value && std::string_view(name) == "X-WR-TIMEZONE") {
                floatingZone = find(value);
                break;
            }
        }
    }

    // The zone of floating date-times: X-WR-TIMEZONE's, or nullptr for local time.
    icaltimezone* floating() const { return floatingZone; }

    // How far a wall-clock time of this calendar can lie from its instant: the system's zones
    // stay within 14 hours (and an hour of summer time), a VTIMEZONE of the file may say more.
    Instant slack() const { return std::max<Instant>(16 * 3600, widest + 3600); }

    icaltimezone* find(const char* tzid) {
        if (!tzid) return nullptr;
        const auto [it, added] = cache.try_emplace(tzid, nullptr);
        if (added) it->second = resolve(tzid);
        return it->second;
    }

  private:
    icaltimezone* resolve(const std::string& tzid) {
        if (calendar) {
            if (icaltimezone* own = icalcomponent_get_timezone(calendar, tzid.c_str())) return own;
        }
        return systemZone(tzid, database);
    }

    static Instant widestOffset(icalcomponent* calendar) {
        Instant widest = 0;
        if (!calendar) return widest;
        for (icalcomponent* tz =
                 icalcomponent_get_first_component(calendar, ICAL_VTIMEZONE_COMPONENT);
             tz; tz = icalcomponent_get_next_component(calendar, ICAL_VTIMEZONE_COMPONENT)) {
            for (icalcomponent* part = icalcomponent_get_first_component(tz, ICAL_ANY_COMPONENT);
                 part; part = icalcomponent_get_next_component(tz, ICAL_ANY_COMPONENT)) {
                for (icalproperty* p = icalcomponent_get_first_property(part, ICAL_ANY_PROPERTY); p;
                     p = icalcomponent_get_next_property(part, ICAL_ANY_PROPERTY)) {
                    const icalproperty_kind kind = icalproperty_isa(p);
                    if (kind == ICAL_TZOFFSETTO_PROPERTY) {
                        widest =
                            std::max<Instant>(widest, std::llabs(icalproperty_get_tzoffsetto(p)));
                    } else if (kind == ICAL_TZOFFSETFROM_PROPERTY) {
                        widest =
                            std::max<Instant>(widest, std::llabs(icalproperty_get_tzoffsetfrom(p)));
                    }
                }
            }
        }
        return widest;
    }

    icalcomponent* calendar;
    ZoneDatabase& database;
    Instant widest;
    std::map<std::string, icaltimezone*> cache;
    icaltimezone* floatingZone = nullptr;
};

// A time value together with the zone it is read in.
struct ZonedTime {
    icaltimetype t;
    icaltimezone* zone;  // UTC, a named zone, or nullptr for floating
};

}  // namespace

Instant civilAsUtc(const icaltimetype& t) {
    // Days from 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
    const long long y = t.year - (t.month <= 2 ? 1 : 0);
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long yoe = y - era * 400;
    const long long m = t.month;
    const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + t.day - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const long long days = era * 146097 + doe - 719468;
    const long long seconds = t.is_date ? 0 : t.hour * 3600LL + t.minute * 60LL + t.second;
    return days * 86400 + seconds;
}

namespace {

// Seconds east of UTC in force in zone at the instant at.
int offsetAt(icaltimezone* zone, Instant at) {
    icaltimetype utc = icaltime_from_timet_with_zone(static_cast<time_t>(at), 0, utcZone());
    int daylight = 0;
    return icaltimezone_get_utc_offset_of_utc_time(zone, &utc, &daylight);
}

}  // namespace

Instant zonedInstant(const icaltimetype& t, icaltimezone* zone) {
    const Instant wall = civilAsUtc(t);
    // A change of offset near this time lies between the offsets a day either side.
    const int before = offsetAt(zone, wall - 86400);
    const int after = offsetAt(zone, wall + 86400);
    // The larger offset first: of two occurrences it is the earlier.
    for (const int offset : {std::max(before, after), std::min(before, after)}) {
        if (offsetAt(zone, wall - offset) == offset) return wall - offset;
    }
    return wall - before;
}

namespace {

// A date counts from its midnight; floating times are local wall-clock times.
Instant toInstant(ZonedTime zt) {
    icaltimetype t = zt.t;
    if (t.is_date) {
        t.is_date = 0;
        t.hour = t.minute = t.second = 0;
    }
    if (icaltime_is_utc(zt.t) || zt.zone == utcZone()) return civilAsUtc(t);
    if (zt.zone) return zonedInstant(t, zt.zone);
    std::tm tm{};
    tm.tm_year = t.year - 1900;
    tm.tm_mon = t.month - 1;
    tm.tm_mday = t.day;
    tm.tm_hour = t.hour;
    tm.tm_min = t.minute;
    tm.tm_sec = t.second;
    tm.tm_isdst = -1;
    return static_cast<Instant>(mktime(&tm));
}

int dateKey(int year, int month, int day) {
    return year * 10000 + month * 100 + day;
}
int dateKey(const icaltimetype& t) {
    return dateKey(t.year, t.month, t.day);
}

// The calendar date of an instant in a zone (nullptr: local).
int localDate(Instant at, icaltimezone* zone) {
    if (zone) return dateKey(icaltime_from_timet_with_zone(static_cast<time_t>(at), 0, zone));
    const std::time_t tt = static_cast<std::time_t>(at);
    std::tm tm{};
    localtime_r(&tt, &tm);
    return dateKey(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

const char* tzidOf(icalproperty* p) {
    icalparameter* param = icalproperty_get_first_parameter(p, ICAL_TZID_PARAMETER);
    return param ? icalparameter_get_tzid(param) : nullptr;
}

ZonedTime zoned(icaltimetype t, icalproperty* p, Zones& zones) {
    if (icaltime_is_utc(t)) return {t, utcZone()};
    const char* tzid = tzidOf(p);
    // A date stays the user's calendar day.
    if (!tzid) return {t, t.is_date ? nullptr : zones.floating()};
    return {t, zones.find(tzid)};
}

std::optional<std::string> text(icalcomponent* c, icalproperty_kind kind, const char* name) {
    if (icalproperty* p = icalcomponent_get_first_property(c, kind)) {
        const char* v = icalvalue_get_text(icalproperty_get_value(p));
        return std::string(v ? v : "");
    }
    // libical drops a property with an empty value and leaves an error note in its place;
    // an empty title is still a title.
    const std::string note = std::string("No value for ") + name + " property";
    for (icalproperty* p = icalcomponent_get_first_property(c, ICAL_XLICERROR_PROPERTY); p;
         p = icalcomponent_get_next_property(c, ICAL_XLICERROR_PROPERTY)) {
        const char* v = icalproperty_get_xlicerror(p);
        if (v && std::string_view(v).starts_with(note)) return std::string();
    }
    return std::nullopt;
}

// URL schemes are case-insensitive; Outlook writes "MAILTO:".
std::string lowerScheme(std::string url) {
    const auto colon = url.find(':');
    if (colon == std::string::npos || colon == 0) return url;
    for (std::size_t i = 0; i < colon; ++i) {
        const auto c = static_cast<unsigned char>(url[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return url;
    }
    for (std::size_t i = 0; i < colon; ++i) {
        url[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(url[i])));
    }
    return url;
}

std::optional<std::string> eventUrl(icalcomponent* c) {
    if (icalproperty* p = icalcomponent_get_first_property(c, ICAL_URL_PROPERTY)) {
        if (const char* v = icalproperty_get_url(p)) return std::string(v);
    }
    // Else the conference link that producers keep in properties of their own.
    std::size_t best = std::size(conferenceProperties);
    std::optional<std::string> link;
    for (icalproperty* p = icalcomponent_get_first_property(c, ICAL_ANY_PROPERTY); p;
         p = icalcomponent_get_next_property(c, ICAL_ANY_PROPERTY)) {
        // Unknown names count as X too; CONFERENCE is one libical knows by its kind.
        const icalproperty_kind kind = icalproperty_isa(p);
        const char* name = kind == ICAL_X_PROPERTY ? icalproperty_get_x_name(p)
                                                   : icalproperty_kind_to_string(kind);
        if (!name) continue;
        for (std::size_t rank = 0; rank < best; ++rank) {
            if (!equalsNoCase(name, conferenceProperties[rank])) continue;
            if (const char* v = icalproperty_get_value_as_string(p)) {
                best = rank;
                link = v;
            }
            break;
        }
    }
    return link;
}

}  // namespace

Event describe(icalcomponent* c) {
    Event e;
    e.title = text(c, ICAL_SUMMARY_PROPERTY, "SUMMARY");
    e.location = text(c, ICAL_LOCATION_PROPERTY, "LOCATION");
    e.notes = text(c, ICAL_DESCRIPTION_PROPERTY, "DESCRIPTION");
    e.url = eventUrl(c);
    if (const char* uid = icalcomponent_get_uid(c); uid && *uid) e.uid = uid;
    for (icalproperty* p = icalcomponent_get_first_property(c, ICAL_ATTENDEE_PROPERTY); p;
         p = icalcomponent_get_next_property(c, ICAL_ATTENDEE_PROPERTY)) {
        if (!e.attendees) e.attendees.emplace();
        Participant who;
        if (const char* v = icalproperty_get_attendee(p)) who.url = lowerScheme(v);
        if (icalparameter* cn = icalproperty_get_first_parameter(p, ICAL_CN_PARAMETER)) {
            if (const char* name = icalparameter_get_cn(cn)) who.name = name;
        }
        e.attendees->push_back(std::move(who));
    }
    return e;
}

namespace {

bool cancelled(icalcomponent* c) {
    return icalcomponent_get_status(c) == ICAL_STATUS_CANCELLED;
}

struct Span {
    Instant start;
    Instant end;
};

bool touches(const Span& s, Instant start, Instant end) {
    if (s.start == s.end) return s.start >= start && s.start < end;
    return s.start < end && s.end > start;
}

// Start and end of a component from DTSTART and DTEND or DURATION. A date lasts a day
// unless told otherwise, a time alone lasts nothing, and an end before the start counts as
// no length.
std::optional<std::pair<ZonedTime, Span>> spanOf(icalcomponent* c, Zones& zones,
                                                 std::optional<Instant> fallbackLength) {
    icalproperty* dtstart = icalcomponent_get_first_property(c, ICAL_DTSTART_PROPERTY);
    // A start with no value (libical's null time) would begin a series long ago.
    if (!dtstart || icaltime_is_null_time(icalproperty_get_dtstart(dtstart))) return std::nullopt;
    const ZonedTime start = zoned(icalproperty_get_dtstart(dtstart), dtstart, zones);
    const Instant s = toInstant(start);
    Instant e = s;
    if (icalproperty* dtend = icalcomponent_get_first_property(c, ICAL_DTEND_PROPERTY)) {
        e = toInstant(zoned(icalproperty_get_dtend(dtend), dtend, zones));
    } else if (icalproperty* dur = icalcomponent_get_first_property(c, ICAL_DURATION_PROPERTY)) {
        e = s + icaldurationtype_as_int(icalproperty_get_duration(dur));
    } else if (fallbackLength) {
        e = s + *fallbackLength;
    } else if (start.t.is_date) {
        e = s + 86400;
    }
    return std::pair{start, Span{s, std::max(s, e)}};
}

// The wall-clock fields of an instant read as UTC, as a time of the given kind and zone.
icaltimetype wallTime(Instant wall, const icaltimetype& like) {
    icaltimetype t =
        icaltime_from_timet_with_zone(static_cast<time_t>(wall), like.is_date, nullptr);
    t.zone = like.zone;
    return t;
}

bool hasAny(const short* by) {
    return by[0] != ICAL_RECURRENCE_ARRAY_MAX;
}

// The length in wall-clock seconds after which a rule repeats itself exactly, or 0 when it
// does not repeat within a week-based period: rules of months and years, and rules whose
// parts name days of a month, of a year, weeks of a year or months.
Instant rulePeriod(const icalrecurrencetype& rule) {
    Instant unit = 0;
    switch (rule.freq) {
        case ICAL_SECONDLY_RECURRENCE:
            unit = 1;
            break;
        case ICAL_MINUTELY_RECURRENCE:
            unit = 60;
            break;
        case ICAL_HOURLY_RECURRENCE:
            unit = 3600;
            break;
        case ICAL_DAILY_RECURRENCE:
            unit = 86400;
            break;
        case ICAL_WEEKLY_RECURRENCE:
            unit = 7 * 86400;
            break;
        default:
            return 0;
    }
    if (hasAny(rule.by_month) || hasAny(rule.by_month_day) || hasAny(rule.by_year_day) ||
        hasAny(rule.by_week_no)) {
        return 0;
    }
    for (int i = 0; i < ICAL_BY_DAY_SIZE && rule.by_day[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
        if (icalrecurrencetype_day_position(rule.by_day[i]) != 0) return 0;
    }
    const Instant step = unit * std::max<short>(rule.interval, 1);
    const bool plain = !hasAny(rule.by_second) && !hasAny(rule.by_minute) &&
                       !hasAny(rule.by_hour) && !hasAny(rule.by_day) && !hasAny(rule.by_set_pos);
    // Parts within a day or a week repeat with the week; the interval repeats with itself.
    return plain ? step : std::lcm(step, Instant{7 * 86400});
}

Instant floorDiv(Instant a, Instant b) {
    return a / b - (a % b != 0 && (a < 0) != (b < 0) ? 1 : 0);
}

// Whether a rule is daily, or weekly with at most plain weekdays, and nothing more.
bool plainDays(const icalrecurrencetype& rule) {
    if (rule.freq != ICAL_DAILY_RECURRENCE && rule.freq != ICAL_WEEKLY_RECURRENCE) return false;
    if (rule.rscale && *rule.rscale) return false;
    if (hasAny(rule.by_second) || hasAny(rule.by_minute) || hasAny(rule.by_hour) ||
        hasAny(rule.by_month_day) || hasAny(rule.by_year_day) || hasAny(rule.by_week_no) ||
        hasAny(rule.by_month) || hasAny(rule.by_set_pos)) {
        return false;
    }
    if (!hasAny(rule.by_day)) return true;
    if (rule.freq != ICAL_WEEKLY_RECURRENCE) return false;
    std::set<int> days;
    for (int i = 0; i < ICAL_BY_DAY_SIZE && rule.by_day[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
        if (icalrecurrencetype_day_position(rule.by_day[i]) != 0) return false;
        const int d = icalrecurrencetype_day_day_of_week(rule.by_day[i]);
        if (d < 1 || d > 7 || !days.insert(d).second) return false;
    }
    return true;
}

class Expander {
  public:
    Expander(Zones& zones, Instant start, Instant end, Limits& left)
        : room(left.instances),
          budget(left.steps),
          zones(zones),
          start(start),
          end(end),
          slack(zones.slack()) {}

    std::size_t& room;    // instances that may still be listed
    std::size_t& budget;  // iterator steps left

    // The instances of one event (all components sharing a UID), into out.
    void expand(icalcomponent* master, const std::vector<icalcomponent*>& overrides,
                std::vector<Event>& out) {
        std::set<Instant> replaced;
        std::vector<Future> futures;
        for (icalcomponent* o : overrides) {
            icalproperty* rid = icalcomponent_get_first_property(o, ICAL_RECURRENCEID_PROPERTY);
            const Instant at = toInstant(zoned(icalproperty_get_recurrenceid(rid), rid, zones));
            replaced.insert(at);
            icalparameter* range = icalproperty_get_first_parameter(rid, ICAL_RANGE_PARAMETER);
            if (range && icalparameter_get_range(range) == ICAL_RANGE_THISANDFUTURE) {
                futures.push_back({at, o});
            }
        }
        if (overrides.empty() && master && farFromWindow(master)) return;
        std::optional<Instant> masterLength;
        if (master) masterLength = expandMaster(master, replaced, futures, out);
        // Each override stands alone at its own time, wherever its master's instance was.
        for (icalcomponent* o : overrides) {
            if (room == 0) return;
            if (cancelled(o)) continue;
            auto span = spanOf(o, zones, masterLength);
            if (!span) {
                icalproperty* rid = icalcomponent_get_first_property(o, ICAL_RECURRENCEID_PROPERTY);
                const ZonedTime at = zoned(icalproperty_get_recurrenceid(rid), rid, zones);
                const Instant s = toInstant(at);
                span = std::pair{at, Span{s, s + masterLength.value_or(0)}};
            }
            if (!touches(span->second, start, end)) continue;
            Event e = describe(o);
            e.isAllDay = span->first.t.is_date;
            e.startDate = span->second.start;
            e.endDate = span->second.end;
            out.push_back(std::move(e));
            --room;
        }
    }

  private:
    // Whether a single event (no rule, no extra dates) lies so far outside the window that
    // its wall-clock times tell, without the zone lookups that exact times need.
    bool farFromWindow(icalcomponent* c) const {
        if (icalcomponent_get_first_property(c, ICAL_RRULE_PROPERTY) ||
            icalcomponent_get_first_property(c, ICAL_RDATE_PROPERTY)) {
            return false;
        }
        icalproperty* dtstart = icalcomponent_get_first_property(c, ICAL_DTSTART_PROPERTY);
        if (!dtstart) return true;
        const icaltimetype t = icalproperty_get_dtstart(dtstart);
        const Instant s = civilAsUtc(t);
        Instant e = s + (t.is_date ? 86400 : 0);
        if (icalproperty* dtend = icalcomponent_get_first_property(c, ICAL_DTEND_PROPERTY)) {
            e = civilAsUtc(icalproperty_get_dtend(dtend));
        } else if (icalproperty* dur =
                       icalcomponent_get_first_property(c, ICAL_DURATION_PROPERTY)) {
            e = s + icaldurationtype_as_int(icalproperty_get_duration(dur));
        }
        return s - slack >= end || std::max(s, e) + slack <= start;
    }

    // An override with RANGE=THISANDFUTURE: it changes its own instance and every later one
    // alike, by the shift of its start from its RECURRENCE-ID, to its own length and fields.
    struct Future {
        Instant rid;
        icalcomponent* changed;
        Instant shift = 0;
        Instant length = 0;
    };

    // Returns the master's length, which overrides without an end of their own inherit.
    std::optional<Instant> expandMaster(icalcomponent* master, const std::set<Instant>& replaced,
                                        std::vector<Future>& futures, std::vector<Event>& out) {
        const auto first = spanOf(master, zones, std::nullopt);
        if (!first) return std::nullopt;
        const Instant length = first->second.end - first->second.start;
        if (cancelled(master)) return length;
        // Instances that a later range moves into the window lie up to its shift outside it:
        // the rules are walked over the window widened by that much.
        Instant widest = 0;
        for (Future& f : futures) {
            const auto span = spanOf(f.changed, zones, length);
            if (!span) continue;
            f.shift = span->second.start - f.rid;
            f.length = span->second.end - span->second.start;
            widest = std::max<Instant>(widest, std::llabs(f.shift));
        }
        std::sort(futures.begin(), futures.end(),
                  [](const Future& a, const Future& b) { return a.rid < b.rid; });
        const Instant windowStart = start;
        const Instant windowEnd = end;
        start -= widest;
        end += widest;
        struct Restore {
            Instant& start;
            Instant& end;
            Instant s, e;
            ~Restore() {
                start = s;
                end = e;
            }
        } restore{start, end, windowStart, windowEnd};
        const ZonedTime dtstart = first->first;
        icaltimezone* zone = dtstart.zone;

        std::set<Instant> exInstants;
        std::set<int> exDates;
        for (icalproperty* p = icalcomponent_get_first_property(master, ICAL_EXDATE_PROPERTY); p;
             p = icalcomponent_get_next_property(master, ICAL_EXDATE_PROPERTY)) {
            const icaltimetype t = icalproperty_get_exdate(p);
            if (t.is_date) {
                exDates.insert(dateKey(t));
            } else {
                exInstants.insert(toInstant(zoned(t, p, zones)));
            }
        }

        std::vector<Span> spans;
        std::set<Instant> seen;
        const std::size_t cap = std::min(room, maxInstancesPerSeries);
        auto add = [&](Instant s, Instant len) {
            if (spans.size() >= cap) return;
            if (!seen.insert(s).second) return;
            if (replaced.count(s) || exInstants.count(s)) return;
            if (!exDates.empty() && exDates.count(localDate(s, zone))) return;
            const Span span{s, s + std::max<Instant>(len, 0)};
            if (touches(span, start, end)) spans.push_back(span);
        };

        add(first->second.start, length);
        for (icalproperty* p = icalcomponent_get_first_property(master, ICAL_RRULE_PROPERTY); p;
             p = icalcomponent_get_next_property(master, ICAL_RRULE_PROPERTY)) {
            expandRule(icalproperty_get_rrule(p), dtstart, length, add,
                       [&] { return spans.size() >= cap; });
        }
        for (icalproperty* p = icalcomponent_get_first_property(master, ICAL_RDATE_PROPERTY); p;
             p = icalcomponent_get_next_property(master, ICAL_RDATE_PROPERTY)) {
            const icaldatetimeperiodtype rdate = icalproperty_get_rdate(p);
            if (!icaltime_is_null_time(rdate.time)) {
                add(toInstant(zoned(rdate.time, p, zones)), length);
            } else if (!icalperiodtype_is_null_period(rdate.period)) {
                const Instant s = toInstant(zoned(rdate.period.start, p, zones));
                const Instant e = icaltime_is_null_time(rdate.period.end)
                                      ? s + icaldurationtype_as_int(rdate.period.duration)
                                      : toInstant(zoned(rdate.period.end, p, zones));
                add(s, e - s);
            }
        }

        if (spans.empty()) return length;
        std::sort(spans.begin(), spans.end(),
                  [](const Span& a, const Span& b) { return a.start < b.start; });
        const Event shared = describe(master);
        std::vector<std::optional<Event>> changed(futures.size());
        for (const Span& s : spans) {
            // The latest range that began before this instance, if any.
            auto f = std::upper_bound(futures.begin(), futures.end(), s.start,
                                      [](Instant at, const Future& x) { return at <= x.rid; });
            Span moved = s;
            const Event* fields = &shared;
            if (f != futures.begin()) {
                --f;
                moved = {s.start + f->shift, s.start + f->shift + std::max<Instant>(f->length, 0)};
                auto& own = changed[static_cast<std::size_t>(f - futures.begin())];
                if (!own) own = describe(f->changed);
                fields = &*own;
            }
            if (!touches(moved, windowStart, windowEnd)) continue;
            Event e = *fields;
            e.isAllDay = dtstart.t.is_date;
            e.startDate = moved.start;
            e.endDate = moved.end;
            out.push_back(std::move(e));
            --room;
        }
        return length;
    }

    // Moves a rule that began long before the window forward by whole periods of its
    // pattern, to the last period that starts before low; for a COUNT rule the instances it
    // passes over are counted off. False when the rule cannot be moved so; true with count -1
    // when the rule ends before the window.
    bool skipPeriods(const icalrecurrencetype& rule, icaltimetype& dtstart, int& count,
                     Instant low) {
        const Instant period = rulePeriod(rule);
        const Instant first = civilAsUtc(dtstart);
        if (period == 0) return false;
        const long long periods = (low - first) / period;
        if (periods <= 0) return true;
        if (count > 0) {
            // The instances of one period, walked once: every period holds as many.
            icalrecurrencetype once = rule;
            once.count = 0;
            const RecurIterator it(icalrecur_iterator_new(once, dtstart));
            if (!it) return false;
            long long perPeriod = 0;
            for (Instant previous = first - 1;; ++perPeriod) {
                if (budget == 0) return false;
                --budget;
                const icaltimetype t = icalrecur_iterator_next(it.get());
                if (icaltime_is_null_time(t)) return false;
                const Instant wall = civilAsUtc(t);
                if (wall <= previous) return false;
                previous = wall;
                if (wall >= first + period) break;
            }
            if (perPeriod > 0 && periods >= (count + perPeriod - 1) / perPeriod) {
                count = -1;
                return true;
            }
            count -= static_cast<int>(periods * perPeriod);
        }
        dtstart = wallTime(first + periods * period, dtstart);
        return true;
    }

    // Moves a rule of months or years without COUNT forward by whole years that keep its
    // interval, to the last such year whose start date lies before low. Each year's instances
    // follow from the year's own calendar and the start's month, day and time, and those of the
    // start's new year that come before it lie before the window anyway.
    static bool skipYears(const icalrecurrencetype& rule, icaltimetype& dtstart, Instant low) {
        const int interval = std::max<short>(rule.interval, 1);
        int years = 0;
        if (rule.freq == ICAL_YEARLY_RECURRENCE) {
            years = interval;
        } else if (rule.freq == ICAL_MONTHLY_RECURRENCE) {
            years = std::lcm(interval, 12) / 12;
        } else {
            return false;
        }
        if (dtstart.month == 2 && dtstart.day == 29) return false;  // not there in most years
        icaltimetype moved = dtstart;
        const Instant first = civilAsUtc(dtstart);
        // A year is at least 365 days: a lower estimate of the years to skip, then step up.
        long long k = (low - first) / (366LL * 86400 * years);
        if (k <= 0) return true;
        for (;;) {
            icaltimetype next = dtstart;
            next.year = static_cast<int>(dtstart.year + (k + 1) * years);
            if (next.year > 9999 || civilAsUtc(next) > low) break;
            ++k;
        }
        moved.year = static_cast<int>(dtstart.year + k * years);
        dtstart = moved;
        return true;
    }

    template <typename Add, typename Full>
    void expandRule(icalrecurrencetype rule, const ZonedTime& dtstart, Instant length, Add& add,
                    Full full) {
        if (rule.freq == ICAL_NO_RECURRENCE) return;
        // UNTIL is applied here rather than by the iterator, so that a DATE until covers its
        // whole day and a UTC until compares as an instant with times of any zone.
        std::optional<Instant> untilInstant;
        std::optional<int> untilDate;
        if (!icaltime_is_null_time(rule.until)) {
            if (rule.until.is_date) {
                untilDate = dateKey(rule.until);
            } else {
                untilInstant =
                    toInstant({rule.until, icaltime_is_utc(rule.until) ? utcZone() : dtstart.zone});
            }
            rule.until = icaltime_null_time();
        }
        // Instances whose wall-clock time lies before low cannot touch the window: start the
        // rule near it rather than stepping there from a DTSTART of long ago.
        const Instant low = start - slack - std::max<Instant>(length, 0);
        // Each instance in order; false once the rule can give nothing more for the window.
        auto visit = [&](const icaltimetype& t, Instant wall) {
            // Only instances near the window need the exact instant, which costs a zone lookup.
            if (wall - slack >= end) return false;
            if (untilInstant && wall - slack > *untilInstant) return false;
            if (untilDate && dateKey(t) > *untilDate) return false;
            if (wall < low) return true;
            const Instant s = toInstant({t, dtstart.zone});
            if (untilInstant && s > *untilInstant) return false;
            if (s >= end) return false;
            add(s, length);
            return true;
        };
        if (plainDays(rule)) {
            expandDays(rule, dtstart.t, low, visit, full);
            return;
        }
        icaltimetype from = dtstart.t;
        if (civilAsUtc(from) < low) {
            if (skipPeriods(rule, from, rule.count, low)) {
                if (rule.count < 0) return;  // the rule ended before the window
            } else if (rule.count == 0) {
                skipYears(rule, from, low);
            }
        }
        const RecurIterator it(icalrecur_iterator_new(rule, from));
        if (!it) return;
        Instant previous = 0;
        for (int step = 0; !full(); ++step) {
            if (budget == 0) return;
            --budget;
            const icaltimetype t = icalrecur_iterator_next(it.get());
            if (icaltime_is_null_time(t)) break;
            // A rule that yields the same time again would never end. Wall-clock times of one
            // zone compare as such.
            const Instant wall = civilAsUtc(t);
            if (step > 0 && wall <= previous) break;
            previous = wall;
            if (!visit(t, wall)) break;
        }
    }

    // Daily and weekly rules without parts beyond plain weekdays, the most common by far, by
    // day arithmetic rather than libical's iterator, whose calendar object costs more than
    // all the rest of such an event: instance i of period p lies offsets[i] days after the
    // period's first day, at DTSTART's time of day.
    template <typename Visit, typename Full>
    void expandDays(const icalrecurrencetype& rule, const icaltimetype& dtstart, Instant low,
                    Visit& visit, Full& full) {
        const Instant first = civilAsUtc(dtstart);
        const Instant day0 = floorDiv(first, 86400);
        const Instant timeOfDay = first - day0 * 86400;
        const Instant interval = std::max<short>(rule.interval, 1);
        // Days of the week counted from Sunday; 1970-01-01 was a Thursday.
        auto weekday = [](Instant day) { return ((day + 4) % 7 + 7) % 7; };
        std::vector<Instant> offsets;
        Instant periodStart = day0;
        Instant periodDays = interval;
        if (rule.freq == ICAL_WEEKLY_RECURRENCE) {
            periodDays = 7 * interval;
            if (hasAny(rule.by_day)) {
                const Instant weekStart = rule.week_start == ICAL_NO_WEEKDAY
                                              ? 1
                                              : static_cast<Instant>(rule.week_start) - 1;
                periodStart = day0 - (weekday(day0) - weekStart + 7) % 7;
                for (int i = 0; i < ICAL_BY_DAY_SIZE && rule.by_day[i] != ICAL_RECURRENCE_ARRAY_MAX;
                     ++i) {
                    const Instant d = icalrecurrencetype_day_day_of_week(rule.by_day[i]) - 1;
                    offsets.push_back((d - weekStart + 7) % 7);
                }
                std::sort(offsets.begin(), offsets.end());
            }
        }
        if (offsets.empty()) offsets.push_back(0);
        const auto inFirst = static_cast<long long>(std::count_if(
            offsets.begin(), offsets.end(), [&](Instant o) { return periodStart + o >= day0; }));
        // The first period whose days can reach low.
        const Instant lowDay = floorDiv(low - timeOfDay, 86400);
        const long long skip = std::max<Instant>(0, (lowDay - periodStart - 7) / periodDays);
        long long index =
            skip == 0 ? 0 : inFirst + (skip - 1) * static_cast<long long>(offsets.size());
        for (long long p = skip; !full(); ++p) {
            for (const Instant o : offsets) {
                const Instant day = periodStart + p * periodDays + o;
                if (day < day0) continue;
                if (rule.count > 0 && index >= rule.count) return;
                ++index;
                if (budget == 0) return;
                --budget;
                const Instant wall = day * 86400 + timeOfDay;
                if (!visit(wallTime(wall, dtstart), wall)) return;
            }
        }
    }

    Zones& zones;
    Instant start;
    Instant end;
    Instant slack;
};

}  // namespace

bool readsProperty(std::string_view name) {
    // X-LIC-ERROR: where libical, having read an empty title, left its note in what it wrote
    // (a file it rewrote, the desktop service's objects and their copies).
    static constexpr std::string_view read[] = {
        "UID",      "SUMMARY", "LOCATION",      "DESCRIPTION", "URL",
        "ATTENDEE", "DTSTART", "DTEND",         "DURATION",    "RRULE",
        "RDATE",    "EXDATE",  "RECURRENCE-ID", "STATUS",      "X-LIC-ERROR",
    };
    for (std::string_view r : read) {
        if (name == r) return true;
    }
    for (std::string_view r : conferenceProperties) {
        if (name == r) return true;
    }
    return false;
}

void prepareLibrary() {
    // A malformed file must cost us that file, never the process.
    icalerror_set_errors_are_fatal(0);
    // libical fills its zone table on first use without a lock; fill it here, once.
    icaltimezone_get_builtin_timezones();
    icaltimezone_get_utc_timezone();
}

ZoneDatabase::ZoneDatabase() : impl(std::make_unique<Impl>()) {}
ZoneDatabase::~ZoneDatabase() = default;

void expandEvents(icalcomponent* calendar, std::span<const EventComponents> events, Instant start,
                  Instant end, ZoneDatabase& database, std::vector<Event>& out, Limits& left) {
    if (end <= start) return;
    Zones zones(calendar, database);
    Expander expander(zones, start, end, left);
    for (const EventComponents& e : events) {
        if (left.instances == 0) break;
        expander.expand(e.master, e.overrides, out);
    }
}

}  // namespace cv::cal::ics
