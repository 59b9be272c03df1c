#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "calendar/store/backend.h"

// What the program and the loadable module of the desktop's calendar service agree on: the
// module's file name, the one function it exports, and the service it makes. The program asks
// it only in a child process of its own (service_child.h).
namespace cv::cal::eds {

// One calendar read whole: its events in the window, and the calendar files the service
// answered for with it (Evolution's local file of that calendar), which the file backend then
// leaves alone.
using CalendarRead =
    std::function<void(std::vector<Event> events, std::vector<std::filesystem::path> covered)>;

class Service {
  public:
    virtual ~Service() = default;
    virtual Access access() = 0;
    // Tells each calendar as soon as it has been read, so that what was read stays when a
    // later calendar holds the service past the bound. Calendars that are not read (disabled
    // or hidden ones) come first, with no events and their files.
    virtual void eachCalendar(Instant start, Instant end, const CalendarRead& each) = 0;
};

// The longest the program waits for one answer of the service: from the question to the last
// calendar of a listing. Calendars that have not answered by then are left out.
inline constexpr std::chrono::milliseconds bound{8000};

inline constexpr const char* moduleFile = "cvcal-eds.so";
inline constexpr const char* moduleEntry = "cvcal_eds_service";
using ModuleEntry = void (*)(std::unique_ptr<Service>& made);

}  // namespace cv::cal::eds
