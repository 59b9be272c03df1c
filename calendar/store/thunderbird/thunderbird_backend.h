#pragma once

#include "calendar/store/backend.h"

namespace cv::cal {

// Thunderbird's calendars as one backend of the shipped store.
class ThunderbirdStore : public Backend {
  public:
    Access access() override;
    std::vector<Event> events(Instant start, Instant end, Covered& covered) override;
};

}  // namespace cv::cal
