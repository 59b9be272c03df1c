#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace cv::cal::thunderbird {

// One entry of a profile's calendar registry (the calendar.registry.<id>.* preferences).
struct RegisteredCalendar {
    std::string id;
    std::string type;  // storage, caldav, ics, gdata, ...
    std::string uri;
    std::string name;
    // Switched off, by the user or by a provider after server errors. A provider that
    // switched it off itself may say auto-enabled: Thunderbird then switches it on again at
    // its next start.
    bool disabled = false;
    bool autoEnabled = false;
    bool shown = true;  // ticked in the calendar list (calendar-main-in-composite)
    bool cacheEnabled = false;
};

// The calendars that a profile's prefs.js registers, in the order of their ids. Entries without
// a type or a uri are not calendars and are left out. A missing or unreadable file gives none,
// as does one that is not a regular file; only its first maxSettingsFileBytes are read.
std::vector<RegisteredCalendar> registeredCalendars(const std::filesystem::path& prefsJs);

// The same from the text of a prefs.js.
std::vector<RegisteredCalendar> registeredCalendarsOf(const std::string& text);

}  // namespace cv::cal::thunderbird
