#pragma once

#include <libical/ical.h>

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/store/store.h"

namespace cv::cal::ics {

// A component that libical allocated, freed with its children.
struct ComponentFree {
    void operator()(icalcomponent* c) const { icalcomponent_free(c); }
};
using Component = std::unique_ptr<icalcomponent, ComponentFree>;

// The fields of an event that every instance of it shares: title, location, notes, URL,
// attendees and UID (times and the all-day flag are left unset).
Event describe(icalcomponent* event);

// Guards libical's zone data, which all threads of one fetch share.
class ZoneDatabase {
  public:
    ZoneDatabase();
    ~ZoneDatabase();
    struct Impl;
    std::unique_ptr<Impl> impl;
};

// The zone a TZID names apart from a calendar's own VTIMEZONEs: the system zone database,
// then the Windows names Outlook and Exchange write, then the tails of a prefixed name
// (/mozilla.org/20050126_1/Europe/Berlin). nullptr when none: the time is floating.
icaltimezone* systemZone(const std::string& tzid, ZoneDatabase& zones);

// A wall-clock time of a zone as an instant. A time the clocks pass twice (when they go back)
// is its first occurrence, and a time they skip is read with the offset from before the skip,
// as iCalendar defines: libical's own conversion does the opposite of both.
Instant zonedInstant(const icaltimetype& t, icaltimezone* zone);

// The components of one event: its master (nullptr when only overrides are known) and the
// components with a RECURRENCE-ID that share its UID.
struct EventComponents {
    icalcomponent* master = nullptr;
    std::vector<icalcomponent*> overrides;
};

// The wall-clock fields of t read as UTC (a date as its midnight). Pure arithmetic: no zone
// data, no lock, no libc state.
Instant civilAsUtc(const icaltimetype& t);

// Whether the expansion reads the event property of this name (in upper case); a reader may
// leave the others out.
bool readsProperty(std::string_view name);

// Sets libical up for use from several threads; call once before any other function here.
void prepareLibrary();

// The recurrence expansion, for every store that holds libical components: the instances of
// the given events that touch the window [start, end), appended to out in the events' order:
// rules and extra dates expanded, exceptions and cancelled instances dropped, overridden
// instances replaced. calendar is the VCALENDAR whose VTIMEZONEs resolve TZIDs, or nullptr
// (the system's zone data only). Each instance listed and each step of a rule's iterator is
// taken from left; once either is used up, nothing more is listed. Safe to call from several
// threads that share one zone database.
struct Limits {
    std::size_t instances;
    std::size_t steps;
};
void expandEvents(icalcomponent* calendar, std::span<const EventComponents> events, Instant start,
                  Instant end, ZoneDatabase& zones, std::vector<Event>& out, Limits& left);

}  // namespace cv::cal::ics
