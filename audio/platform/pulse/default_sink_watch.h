#pragma once

#include <cstdint>
#include <optional>

namespace cv::pulse {

// The default sink a builder looked up and built on (none: there was none). The default-output
// listeners tell the next change against it, and ask the server again at once, so that a default
// that moved on while the builder looked is still followed. Lock held.
void sawDefaultSink(std::optional<uint32_t> index);

}  // namespace cv::pulse
