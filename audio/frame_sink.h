#pragma once

#include <cstddef>
#include <cstdint>

namespace cv {

// Where a source's converted samples go next: straight out as one frame (emit), or onto the
// capture timeline that keeps 'S' and 'M' on one clock. Called on the source's own thread.
class FrameSink {
  public:
    virtual ~FrameSink() = default;
    virtual void put(uint8_t kind, const float* samples, std::size_t count) = 0;
    // The source of `kind` gives up for good (no permission, no device): its stream ends here.
    virtual void end(uint8_t /*kind*/) {}
};

}  // namespace cv
