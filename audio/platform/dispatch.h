#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

// A small executor, just enough for the program: serial queues with a label, the main queue that
// dispatchMain() serves on the main thread, a global queue, and a counting semaphore.
namespace cv::dispatch {

using Work = std::function<void()>;

// A serial queue: one worker thread runs the work items one at a time, first in, first out.
class Queue {
  public:
    explicit Queue(std::string label);
    // Runs what is already queued, then ends the worker. Called from a work item of this queue
    // (the last owner let go inside it), the worker is left to finish on its own.
    ~Queue();
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    void async(Work work);
    const std::string& label() const { return label_; }
    // True when the calling thread is this queue's worker.
    bool isCurrent() const;

  private:
    struct State;
    static void serve(std::shared_ptr<State> state);

    std::string label_;
    std::shared_ptr<State> state_;
    std::thread worker_;
};

// The main queue. Work submitted here runs on the thread that calls dispatchMain().
void mainAsync(Work work);
// Serves the main queue forever.
[[noreturn]] void dispatchMain();
// Runs the main-queue work queued so far, and what that work queues in turn, on the calling
// thread, and returns the number of items run. For tests, which cannot park in dispatchMain().
std::size_t drainMainQueue();

// The global concurrent queue of the default priority: each item runs on a worker of its own.
void globalAsync(Work work);

// A counting semaphore with a deadline.
class Semaphore {
  public:
    explicit Semaphore(long value = 0) : value_(value) {}
    void signal();
    // True when a signal was taken, false when the deadline passed first.
    bool wait(std::chrono::steady_clock::time_point deadline);
    bool waitFor(std::chrono::steady_clock::duration timeout) {
        return wait(std::chrono::steady_clock::now() + timeout);
    }

  private:
    std::mutex mutex_;
    std::condition_variable cond_;
    long value_;
};

}  // namespace cv::dispatch
