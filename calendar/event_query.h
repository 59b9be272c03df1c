#pragma once

#include <locale.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/store/store.h"

namespace cv::cal {

struct Window {
    Instant start;
    Instant end;
};

// The fetch window: 12 hours back from now, hours ahead (48 when none). A non-finite value
// counts as none; a finite one is held to a century either way, so the end stays a real instant.
Window windowFor(Instant now, std::optional<double> hours);

// 2024-05-02T07:30:00Z
std::string isoDate(Instant t);

// Unicode lower-case mapping of UTF-8 text; ill-formed bytes pass through unchanged. Holds
// the case tables (glibc's C.UTF-8, whatever the user's locale): make one for a run.
class LowerCase {
  public:
    LowerCase();
    ~LowerCase();
    LowerCase(const LowerCase&) = delete;
    LowerCase& operator=(const LowerCase&) = delete;

    std::string operator()(std::string_view text) const;

  private:
    locale_t utf8;
};

// Whether location, notes or URL name a Teams, Meet, Zoom or Webex meeting.
bool isOnline(const Event& event, const LowerCase& lower);

// Names of the attendees that have one, except those containing "@".
std::vector<std::string> attendeeNames(const Event& event);

// The part after "mailto:" of each attendee URL that begins with it.
std::vector<std::string> attendeeAddresses(const Event& event);

// The JSON array of the records of the timed events, in the given order. All-day events and
// events without a start or an end are left out.
std::string recordsJson(const std::vector<Event>& events);

// Body of the fetch mode: asks store for the window's events and writes their records to
// standard output. Returns the exit status: 0, or 1 when standard output cannot be written.
int eventQuery(EventStore& store, std::optional<double> hours);

}  // namespace cv::cal
