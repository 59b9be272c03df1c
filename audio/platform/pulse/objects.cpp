/*
 * Hands out object ids from one shared counter. Pids and sink indices are kept in paired maps, one
 * per direction, so a lookup works either way. Nothing here erases an entry, so an id stays
 * resolvable for the life of the process.
 */
#include "audio/platform/pulse/objects.h"

namespace cv::pulse {

Objects& Objects::instance() {
    static Objects objects;
    return objects;
}

hal::ObjectID Objects::process(pid_t pid) {
    std::lock_guard lock(mutex_);
    auto [it, added] = processes_.try_emplace(pid, 0);
    // The 0 just emplaced is a placeholder, replaced before the lock is released.
    if (added) {
        it->second = next_++;
        pids_[it->second] = pid;
    }
    return it->second;
}

std::optional<pid_t> Objects::pidOf(hal::ObjectID id) const {
    std::lock_guard lock(mutex_);
    auto it = pids_.find(id);
    if (it == pids_.end()) return std::nullopt;
    return it->second;
}

hal::ObjectID Objects::sink(uint32_t index) {
    std::lock_guard lock(mutex_);
    auto [it, added] = sinks_.try_emplace(index, 0);
    if (added) {
        it->second = next_++;
        sinkIndices_[it->second] = index;
    }
    return it->second;
}

std::optional<uint32_t> Objects::sinkIndexOf(hal::ObjectID id) const {
    std::lock_guard lock(mutex_);
    auto it = sinkIndices_.find(id);
    if (it == sinkIndices_.end()) return std::nullopt;
    return it->second;
}

// Recorded in no map, so `pidOf` and `sinkIndexOf` find nothing for it.
hal::ObjectID Objects::fresh() {
    std::lock_guard lock(mutex_);
    return next_++;
}

}  // namespace cv::pulse
