#include "audio/platform/pipewire/objects.h"

#include <memory>

namespace cv::pipewire {

Objects& Objects::instance() {
    // Never freed: the data thread may still ask while the process ends.
    static Objects& o = *std::make_unique<Objects>().release();
    return o;
}

}  // namespace cv::pipewire
