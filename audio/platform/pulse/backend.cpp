#include "audio/platform/pulse/backend.h"

namespace cv::pulse {

Backend& backend() {
    // Never freed: audio threads may still reach the backend while the process ends.
    static Backend* const b = std::make_unique<Backend>().release();
    return *b;
}

}  // namespace cv::pulse
