#include "calendar/store/thunderbird/thunderbird_backend.h"

#include <algorithm>

#include "calendar/store/ics/ics_events.h"
#include "calendar/store/thunderbird/thunderbird_store.h"

namespace cv::cal {

Access ThunderbirdStore::access() {
    const auto sources = thunderbird::findSources();
    if (sources.empty()) return Access::none;
    return std::any_of(sources.begin(), sources.end(), thunderbird::readable) ? Access::readable
                                                                              : Access::unreadable;
}

// Thunderbird keeps its own databases, never a file another backend reads, so covered is
// neither read nor extended.
std::vector<Event> ThunderbirdStore::events(Instant start, Instant end, Covered&) {
    ics::prepareLibrary();
    return thunderbird::events(start, end);
}

}  // namespace cv::cal
