#pragma once

#include <sched.h>

#include <algorithm>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

// Reading many calendar items on a few threads, for the backends that parse a lot: each thread
// takes the next item from a counter of the caller's, and each item has its own slot, so the
// result does not depend on timing.
namespace cv::cal {

inline constexpr std::size_t maxWorkThreads = 8;

// The threads worth running for items, each thread given at least perThread of them: never
// more than maxWorkThreads or the processors this process may run on (taskset, cgroups).
inline std::size_t workThreads(std::size_t items, std::size_t perThread) {
    cpu_set_t set;
    CPU_ZERO(&set);
    const unsigned usable = sched_getaffinity(0, sizeof set, &set) == 0
                                ? unsigned(std::max(1, CPU_COUNT(&set)))
                                : std::max(1u, std::thread::hardware_concurrency());
    return std::min<std::size_t>({usable, maxWorkThreads, items / perThread + 1});
}

// Runs work on threads threads at once, this one among them, and returns once each has
// returned. When the system gives fewer threads, the ones running share the rest.
template <class Work>
void runOnThreads(std::size_t threads, Work& work) {
    std::vector<std::jthread> helpers;
    for (std::size_t t = 1; t < threads; ++t) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            break;
        }
    }
    work();
}

}  // namespace cv::cal
