#include "audio/platform/process_family.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace cv::platform {

namespace {

// Far more than any real chain; a /proc that loops (a fake one, or pids reused while we walk)
// cannot keep us here.
constexpr int kMaxDepth = 4096;
constexpr pid_t kInit = 1;
// The inode of the system's first PID namespace, fixed by the kernel (PROC_PID_INIT_INO).
constexpr const char* kFirstPidNamespace = "pid:[4026531836]";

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

bool initIsTheSystems(const std::string& procRoot) {
    std::error_code ec;
    const std::filesystem::path ns = std::filesystem::read_symlink(procRoot + "/self/ns/pid", ec);
    if (ec || ns.string() == kFirstPidNamespace) return true;
    // "NSpid:" holds our pid in each namespace from that of this /proc inward: more than one
    // means this /proc is of a namespace around ours, whose pid 1 is not our namespace's.
    std::ifstream status(procRoot + "/self/status");
    if (!status) return true;
    for (std::string line; std::getline(status, line);) {
        if (!line.starts_with("NSpid:")) continue;
        std::istringstream pids(line.substr(6));
        int count = 0;
        for (long long pid = 0; pids >> pid;) ++count;
        return count != 1;
    }
    return true;
}

ProcessFamily::ProcessFamily(const std::vector<pid_t>& roots, std::string procRoot)
    : procRoot_(std::move(procRoot)), initAlone_(initIsTheSystems(procRoot_)) {
    for (const pid_t pid : roots) {
        if (const auto e = readProcess(procRoot_, pid)) roots_.emplace_back(pid, e->startTime);
    }
}

bool ProcessFamily::contains(pid_t pid) {
    std::lock_guard lock(mutex_);
    std::vector<Identity> chain;
    std::optional<ProcessEntry> e = readProcess(procRoot_, pid);
    for (int depth = 0; e && depth < kMaxDepth; ++depth) {
        // Every process descends from the system's init: when it is a root (cvaudio was handed
        // to it when its parent ended), it stands for itself alone, or nothing would be heard.
        // The pid 1 of our own namespace is a host like any other.
        if (depth > 0 && e->pid == kInit && initAlone_) break;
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

}  // namespace cv::platform
