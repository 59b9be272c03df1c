#pragma once

#include <chrono>
#include <memory>

#include "calendar/store/backend.h"

typedef struct _ESourceRegistry ESourceRegistry;

namespace cv::cal {

// The desktop's calendar service (Evolution Data Server): every enabled and selected
// calendar of its registry, which holds the online accounts (Google, Microsoft 365, CalDAV)
// and Evolution's local calendars.
class EdsStore : public Backend {
  public:
    // The longest a run waits for the service, from the bus connection to the last calendar's
    // answer. Calendars that have not answered by then are left out.
    static constexpr std::chrono::seconds wait{8};

    Access access() override;
    std::vector<Event> events(Instant start, Instant end, Covered& covered) override;

  private:
    std::shared_ptr<ESourceRegistry> registry;  // by access(), for the next events()
};

}  // namespace cv::cal
