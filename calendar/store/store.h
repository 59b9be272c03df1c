#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The event-store boundary: exactly what the command line and the event query need of a
// calendar store. The Linux composite (composite_store.cpp, over the backends of backends.cpp)
// and the scripted store of the tests (store/sim) implement it; the program picks one at link
// time.
namespace cv::cal {

// Seconds since the Unix epoch, UTC.
using Instant = std::int64_t;

// Authorization status values for calendar events.
enum AuthorizationStatus : int {
    notDetermined = 0,
    restricted = 1,
    denied = 2,
    fullAccess = 3,
    writeOnly = 4,
};

struct Participant {
    std::optional<std::string> name;
    std::string url;  // absolute URL text, e.g. "mailto:ann@example.com"
};

struct Event {
    std::optional<std::string> title;
    std::optional<Instant> startDate;
    std::optional<Instant> endDate;
    bool isAllDay = false;
    std::optional<std::vector<Participant>> attendees;
    std::optional<std::string> location;
    std::optional<std::string> notes;
    std::optional<std::string> url;
    // The iCalendar UID, which copies of one meeting in several sources share. Only the
    // store's de-duplication reads it; it is not part of a record.
    std::optional<std::string> uid;
};

class EventStore {
  public:
    EventStore();
    ~EventStore();
    EventStore(const EventStore&) = delete;
    EventStore& operator=(const EventStore&) = delete;

    // Current authorization status for events; never asks the user. An int, since a backend
    // may report values outside the enum.
    static int authorizationStatus();

    // Asks for full access. The completion is called once, possibly later and on another
    // thread; it gets whether access was granted and an error text or none.
    void requestFullAccess(std::function<void(bool, std::optional<std::string>)> completion);

    // Events that touch the window [start, end), in the store's order.
    std::vector<Event> events(Instant start, Instant end);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace cv::cal
