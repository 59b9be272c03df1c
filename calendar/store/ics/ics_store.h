#pragma once

#include <optional>
#include <vector>

#include "calendar/store/backend.h"
#include "calendar/store/ics/sources.h"

namespace cv::cal {

// The user's iCalendar files: Evolution's local calendars, vdirs and khal's paths.
class IcsStore : public Backend {
  public:
    Access access() override;
    bool makeFirstCalendar(std::optional<std::string>& error) override;
    std::vector<Event> events(Instant start, Instant end, Covered& covered) override;

  private:
    std::optional<std::vector<ics::Source>> found;  // by access(), for the next events()
};

}  // namespace cv::cal
