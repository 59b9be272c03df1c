#pragma once

#include "calendar/store/backend.h"

namespace cv::cal {

// The user's iCalendar files: Evolution's local calendars, vdirs and khal's paths.
class IcsStore : public Backend {
  public:
    Access access() override;
    bool makeFirstCalendar(std::optional<std::string>& error) override;
    std::vector<Event> events(Instant start, Instant end, Covered& covered) override;
};

}  // namespace cv::cal
