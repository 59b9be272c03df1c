#pragma once

#include <sched.h>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <mutex>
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
// returned. When the system gives fewer threads, the ones running share the rest. What one of
// them throws is thrown here once all have returned, as if the work had run on this thread
// alone (an exception leaving a thread of its own would end the process).
template <class Work>
void runOnThreads(std::size_t threads, Work& work) {
    std::mutex mutex;
    std::exception_ptr failed;
    auto guarded = [&] {
        try {
            work();
        } catch (...) {
            const std::lock_guard lock(mutex);
            if (!failed) failed = std::current_exception();
        }
    };
    {
        std::vector<std::jthread> helpers;
        for (std::size_t t = 1; t < threads; ++t) {
            try {
                helpers.emplace_back(guarded);
            } catch (const std::system_error&) {
                break;
            }
        }
        guarded();
    }
    if (failed) std::rethrow_exception(failed);
}

}  // namespace cv::cal
