#include "calendar/store/thunderbird/thunderbird_backend.h"

#include <algorithm>

#include "calendar/store/ics/ics_events.h"

namespace cv::cal {

Access ThunderbirdStore::access() {
    found = thunderbird::findSources();
    if (found->empty()) return Access::none;
    return std::any_of(found->begin(), found->end(), thunderbird::readable) ? Access::readable
                                                                            : Access::unreadable;
}

// Thunderbird's databases are its own. A calendar it keeps in a local .ics file is read as
// Thunderbird shows it, whoever else reads that file (the merge lists a meeting once), so
// covered is neither read nor extended.
std::vector<Event> ThunderbirdStore::events(Instant start, Instant end, Covered&) {
    ics::prepareLibrary();
    const std::vector<thunderbird::Source> sources =
        found ? std::move(*found) : thunderbird::findSources();
    found.reset();
    return thunderbird::events(sources, start, end);
}

}  // namespace cv::cal
