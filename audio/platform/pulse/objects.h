#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "audio/platform/hal.h"

// Ids of the audio objects the backend hands out: a process (by pid), a sink (by its server
// index), and ids for taps and aggregate devices. The same pid or sink keeps its id.
namespace cv::pulse {

class Objects {
  public:
    static Objects& instance();

    hal::ObjectID process(pid_t pid);
    std::optional<pid_t> pidOf(hal::ObjectID id) const;
    hal::ObjectID sink(uint32_t index);
    std::optional<uint32_t> sinkIndexOf(hal::ObjectID id) const;
    // A fresh id for a tap or an aggregate device.
    hal::ObjectID fresh();

  private:
    Objects() = default;
    mutable std::mutex mutex_;
    hal::ObjectID next_ = hal::kSystemObject + 1;
    std::map<pid_t, hal::ObjectID> processes_;
    std::map<uint32_t, hal::ObjectID> sinks_;
    std::map<hal::ObjectID, pid_t> pids_;
    std::map<hal::ObjectID, uint32_t> sinkIndices_;
};

}  // namespace cv::pulse
