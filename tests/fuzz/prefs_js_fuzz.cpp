// The prefs.js reader on any bytes: no crash, no exception, no leak, and every calendar it
// gives has the type and the address that make an entry a calendar.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "calendar/store/thunderbird/prefs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const auto& c : cv::cal::thunderbird::registeredCalendarsOf(text)) {
        if (c.type.empty() || c.uri.empty() || c.id.find('.') != std::string::npos) std::abort();
    }
    return 0;
}
