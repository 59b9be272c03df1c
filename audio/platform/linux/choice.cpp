/*
 * Settles the backend path from an override and a default; an override other than the two exact,
 * lower-case words counts as none.
 */
#include "audio/platform/linux/choice.h"

#include <string_view>

namespace cv::platform {

ServerPath choosePath(const char* override, bool nativeByDefault,
                      const std::function<bool()>& nativeAnswers) {
    if (override) {
        const std::string_view o(override);
        if (o == "pipewire") return ServerPath::Native;
        if (o == "pulse") return ServerPath::Pulse;
    }
    // The && keeps the probe from running unless native is the default.
    return nativeByDefault && nativeAnswers() ? ServerPath::Native : ServerPath::Pulse;
}

}  // namespace cv::platform
