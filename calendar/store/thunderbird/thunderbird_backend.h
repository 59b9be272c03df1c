#pragma once

#include <optional>
#include <vector>

#include "calendar/store/backend.h"
#include "calendar/store/thunderbird/thunderbird_store.h"

namespace cv::cal {

// Thunderbird's calendars as one backend of the shipped store.
class ThunderbirdStore : public Backend {
  public:
    Access access() override;
    std::vector<Event> events(Instant start, Instant end, Covered& covered) override;

  private:
    std::optional<std::vector<thunderbird::Source>> found;  // by access(), for the next events()
};

}  // namespace cv::cal
