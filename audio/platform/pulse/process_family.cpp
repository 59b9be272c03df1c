#include "audio/platform/pulse/process_family.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

namespace cv::pulse {

namespace {

// Far more than any real chain; a /proc that loops (a fake one, or pids reused while we walk)
// cannot keep us here.
constexpr int kMaxDepth = 4096;
constexpr pid_t kInit = 1;

}  // namespace

std::optional<ProcessEntry> readProcess(const std::string& procRoot, pid_t pid) {
    if (pid <= 0) return std::nullopt;
    std::ifstream file(procRoot + "/" + std::to_string(pid) + "/stat");
    if (!file) return std::nullopt;
    const std::string text((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    // "pid (comm) state ppid ..."; comm may hold spaces and parentheses, so split at the last ')'.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    long long parent = 0;
    rest >> state >> parent;
    // Fields 5 to 21, then the start time (field 22).
    std::string skip;
    for (int i = 5; i <= 21 && rest; ++i) rest >> skip;
    unsigned long long start = 0;
    rest >> start;
    if (!rest || parent < 0) return std::nullopt;
    return ProcessEntry{pid, pid_t(parent), start};
}

ProcessFamily::ProcessFamily(const std::vector<pid_t>& roots, std::string procRoot)
    : procRoot_(std::move(procRoot)) {
    for (const pid_t pid : roots) {
        if (const auto e = readProcess(procRoot_, pid)) roots_.emplace_back(pid, e->startTime);
    }
}

bool ProcessFamily::contains(pid_t pid) {
    std::lock_guard lock(mutex_);
    std::vector<Identity> chain;
    std::optional<ProcessEntry> e = readProcess(procRoot_, pid);
    for (int depth = 0; e && depth < kMaxDepth; ++depth) {
        // Every process descends from init: when init is a root (cvaudio was handed to it when
        // its parent ended), it stands for itself alone, or nothing would be heard.
        if (depth > 0 && e->pid == kInit) break;
        const Identity id{e->pid, e->startTime};
        chain.push_back(id);
        if (members_.count(id) || std::find(roots_.begin(), roots_.end(), id) != roots_.end()) {
            members_.insert(chain.begin(), chain.end());
            return true;
        }
        if (e->parent == e->pid) break;
        std::optional<ProcessEntry> parent = readProcess(procRoot_, e->parent);
        // A parent never starts after its child: such a one holds a pid that was handed out again.
        if (parent && parent->startTime > e->startTime) break;
        e = std::move(parent);
    }
    return false;
}

}  // namespace cv::pulse
