#pragma once

#include <string>
#include <vector>

#include "calendar/store/store.h"

namespace cv::cal::ics {

// The events of one iCalendar text that touch the window [start, end): recurring events
// expanded, overridden instances replaced, cancelled ones dropped. Nothing when the text does
// not parse.
std::vector<Event> eventsOfText(const std::string& text, Instant start, Instant end);

}  // namespace cv::cal::ics
