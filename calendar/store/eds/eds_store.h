#pragma once

#include <chrono>
#include <memory>

#include "calendar/store/eds/eds_module.h"

typedef struct _ESourceRegistry ESourceRegistry;

namespace cv::cal {

// The desktop's calendar service (Evolution Data Server): every enabled and selected
// calendar of its registry, which holds the online accounts (Google, Microsoft 365, CalDAV)
// and Evolution's local calendars.
class EdsStore : public eds::Service {
  public:
    // Calls still waiting by then are cancelled, so that the child ends by itself where the
    // library lets it.
    static constexpr std::chrono::milliseconds wait = eds::bound;

    Access access() override;
    void eachCalendar(Instant start, Instant end, const eds::CalendarsListed& listed,
                      const eds::CalendarRead& each) override;

  private:
    std::shared_ptr<ESourceRegistry> registry;  // by access(), for the next eachCalendar()
};

}  // namespace cv::cal
