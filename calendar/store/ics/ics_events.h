#pragma once

#include <memory>
#include <string>
#include <vector>

#include "calendar/store/store.h"

typedef struct icalcomponent_impl icalcomponent;

namespace cv::cal::ics {

// The fields of an event that every instance of it shares: title, location, notes, URL and
// attendees (times and the all-day flag are left unset).
Event describe(icalcomponent* event);

// Guards libical's zone data, which all threads of one fetch share.
class ZoneDatabase {
  public:
    ZoneDatabase();
    ~ZoneDatabase();
    struct Impl;
    std::unique_ptr<Impl> impl;
};

// One parsed iCalendar text.
class Calendar {
  public:
    struct Root;
    Calendar();
    explicit Calendar(const std::string& text);
    // Takes a VCALENDAR or VEVENT that was built rather than parsed (and frees it if it is
    // neither).
    explicit Calendar(icalcomponent* component);
    Calendar(Calendar&&) noexcept;
    Calendar& operator=(Calendar&&) noexcept;
    ~Calendar();

    // False when the text did not parse as a calendar or an event.
    bool valid() const { return root != nullptr; }

  private:
    friend std::vector<Event> eventsOf(const Calendar&, Instant, Instant, ZoneDatabase&);
    std::unique_ptr<Root> root;
};

// Sets libical up for use from several threads; call once before any other function here.
void prepareLibrary();

// The events of a calendar that touch the window [start, end): recurring events expanded,
// overridden instances replaced, cancelled ones dropped. Safe to call from several threads
// that share one zone database.
std::vector<Event> eventsOf(const Calendar& calendar, Instant start, Instant end,
                            ZoneDatabase& zones);

// Parse and expand in one step.
std::vector<Event> eventsOfText(const std::string& text, Instant start, Instant end);

}  // namespace cv::cal::ics
