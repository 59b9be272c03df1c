#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

// A process and everything that descends from it, found through the parent chains of /proc:
// what an excluded process of a tap stands for, so that the helpers a program plays through (a
// browser's audio service, a child started later) are left out with it. A process is known by
// its pid and start time, so that a pid the system hands out again is not taken for it.
namespace cv::platform {

struct ProcessEntry {
    pid_t pid = 0;
    pid_t parent = 0;
    uint64_t startTime = 0;  // clock ticks after boot
};

// The entry of a pid under `procRoot` (normally "/proc"); none when there is no such process.
std::optional<ProcessEntry> readProcess(const std::string& procRoot, pid_t pid);

// Whether pid 1 under `procRoot` is the system's init, which every process descends from: true
// when we run in the system's first PID namespace, when that /proc counts from a namespace
// around ours, or when it cannot be told. False when we run in a PID namespace of our own whose
// /proc this is: its pid 1 is the first process there (a host started with `unshare -pf
// --mount-proc`, a container's entry point) and what descends from it is that namespace.
bool initIsTheSystems(const std::string& procRoot);

class ProcessFamily {
  public:
    // The roots are taken as they are now; a root that no longer exists is left out.
    explicit ProcessFamily(const std::vector<pid_t>& roots, std::string procRoot = "/proc");

    // Whether pid is a root or descends from one; the system's init (pid 1) as a root is itself
    // alone, the pid 1 of a namespace of our own is not (see initIsTheSystems). A process once
    // found in the family stays in it when an ancestor between it and the root ends and it is
    // handed to another parent.
    bool contains(pid_t pid);
    bool empty() const { return roots_.empty(); }

  private:
    using Identity = std::pair<pid_t, uint64_t>;

    std::string procRoot_;
    bool initAlone_ = true;
    std::vector<Identity> roots_;
    std::mutex mutex_;
    std::set<Identity> members_;
};

}  // namespace cv::platform
