#pragma once

#include <cstdint>
#include <optional>

namespace cv::pipewire {

// What a read of the default output device answered (the default sink's serial, none without
// one): the next change the listeners hear is told against it. Lock held.
void sawDefaultSink(std::optional<uint64_t> serial);

}  // namespace cv::pipewire
