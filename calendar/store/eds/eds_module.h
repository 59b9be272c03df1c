#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "calendar/store/backend.h"
#include "calendar/store/eds/service_wire.h"

// What the program and the loadable module of the desktop's calendar service agree on: the
// module's file name, the one function it exports, and the service it makes. The program asks
// it only in a child process of its own (service_child.h).
namespace cv::cal::eds {

// The calendars about to be read, told before any of them is.
using CalendarsListed = std::function<void(std::vector<Listed> calendars)>;

// One calendar read whole: its source, its components that can touch the window with the
// zones they name (a VCALENDAR), and the calendar files the service answered for with it
// (Evolution's local file of that calendar), which the file backend then leaves alone. The
// program expands the components with the files' own code, so that every source reads rules,
// zones and exceptions alike.
using CalendarRead = std::function<void(std::string uid, std::string components,
                                        std::vector<std::filesystem::path> covered)>;

class Service {
  public:
    virtual ~Service() = default;
    virtual Access access() = 0;
    // Lists the calendars to be read, then tells each as soon as it has been read, so that
    // what was read stays when a later calendar holds the service past the bound. Calendars
    // that are not read (disabled or hidden ones) come first, with no UID, no components and
    // their files.
    virtual void eachCalendar(Instant start, Instant end, const CalendarsListed& listed,
                              const CalendarRead& each) = 0;
};

// The longest the program waits for one answer of the service: from the question to the last
// calendar of a listing. Calendars that have not answered by then are left out.
inline constexpr std::chrono::milliseconds bound{8000};

// How long after the calendars were listed the program waits for one of which the service
// keeps a copy (an online account's cache) before it reads the copy instead: a server that
// takes connections and never answers holds the service's query for minutes, and the copy
// holds what the service would answer offline. A copy without a finished sync does not count.
inline constexpr std::chrono::milliseconds copyBound{1000};

inline constexpr const char* moduleFile = "cvcal-eds.so";
inline constexpr const char* moduleEntry = "cvcal_eds_service";
using ModuleEntry = void (*)(std::unique_ptr<Service>& made);

}  // namespace cv::cal::eds
