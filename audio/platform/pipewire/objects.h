#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "audio/platform/hal.h"

// The ids the backend hands out: a process by its pid, a sink by its node's serial (never
// reused, where a node id is), and fresh ones for taps and devices. The same pid or node keeps
// its id. Thread-safe.
namespace cv::pipewire {

class Objects {
  public:
    static Objects& instance();

    hal::ObjectID process(pid_t pid) { return idOf(processes_, pid); }
    std::optional<pid_t> pidOf(hal::ObjectID id) const { return keyOf(processes_, id); }
    hal::ObjectID sink(uint64_t serial) { return idOf(sinks_, serial); }
    std::optional<uint64_t> sinkSerialOf(hal::ObjectID id) const { return keyOf(sinks_, id); }
    hal::ObjectID fresh() {
        std::lock_guard lock(mutex_);
        return next_++;
    }

  private:
    template <class K>
    hal::ObjectID idOf(std::map<K, hal::ObjectID>& ids, K key) {
        std::lock_guard lock(mutex_);
        auto [it, added] = ids.try_emplace(key, next_);
        if (added) ++next_;
        return it->second;
    }
    template <class K>
    std::optional<K> keyOf(const std::map<K, hal::ObjectID>& ids, hal::ObjectID id) const {
        std::lock_guard lock(mutex_);
        for (const auto& [k, v] : ids)
            if (v == id) return k;
        return std::nullopt;
    }

    mutable std::mutex mutex_;
    hal::ObjectID next_ = hal::kSystemObject + 1;
    std::map<pid_t, hal::ObjectID> processes_;
    std::map<uint64_t, hal::ObjectID> sinks_;
};

}  // namespace cv::pipewire
