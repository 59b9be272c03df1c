// The calendar file store on any bytes: no crash, no leak, bounded cost (libFuzzer's timeout and
// memory limit), and every event it lists has a start and an end that touch the window.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "calendar/store/ics/bounds.h"
#include "calendar/store/ics/calendar_file.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("TZ", "Europe/Helsinki", 1);
    tzset();
    cv::cal::ics::prepareLibrary();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // March and April 2024, where the fixtures' meetings are.
    const cv::cal::Instant start = 1709251200;
    const cv::cal::Instant end = 1714521600;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const bool truncated : {false, true}) {
        cv::cal::ics::ZoneDatabase zones;
        const auto events = cv::cal::ics::eventsOfText(text, start, end, zones, truncated);
        if (events.size() > cv::cal::ics::maxInstancesPerFile) std::abort();
        for (const cv::cal::Event& e : events) {
            if (!e.startDate || !e.endDate || *e.endDate < *e.startDate) std::abort();
            const bool touches = *e.startDate == *e.endDate
                                     ? *e.startDate >= start && *e.startDate < end
                                     : *e.startDate<end&& * e.endDate> start;
            if (!touches) std::abort();
        }
    }
    return 0;
}
